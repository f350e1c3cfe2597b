/*
 * Checks the functions that look up parsed form fields as text, numbers, choices, uploads or a
 * list of names, and the functions that escape output for HTML. Most tests build the global entry
 * list at cgiFormEntryFirst by hand through Set or SetOne and then query it by field name; the
 * last one lets the multipart parser build the list from an in-memory body. Rows pair a result
 * code with the stored output, because many calls store something even when they report an error.
 * State lives in globals, so the fixture resets it around each test, and tests that replace
 * cgiOut, cgiIn or the boundary put the old value back.
 */
#include "cgic/query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/multipart.h"
#include "fake_hooks.h"
#include "support/form_entries.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace {

// One entry to build; the trailing members default to a plain text field.
// A constructor rather than an aggregate, so that short brace lists do not
// trip the missing-initialiser warning.
struct Field {
  // {"f", "v"} gives a text field, while {"up", "", "x.txt", "", "data"} gives an upload. The file
  // flag exists for an upload of zero bytes, which empty data alone would turn into a text field.
  Field(std::string a, std::string v = "", std::string fn = "", std::string ct = "",
        std::string data = "", bool file = false)
      : attr(std::move(a)),
        value(std::move(v)),
        fileName(std::move(fn)),
        contentType(std::move(ct)),
        fileData(std::move(data)),
        isFile(file) {}
  std::string attr;
  std::string value;
  std::string fileName;
  std::string contentType;
  std::string fileData;  // non-empty or isFile: the entry is an upload
  bool isFile;
};

// Builds the entry list as the parsers would; uploads get a real file.
class Query : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no upload is written without a
  // directory. The list head must be null before the first Set, which begins by freeing whatever
  // the head points to.
  void SetUp() override {
    FakeHooksReset();
    ASSERT_FALSE(dir_.empty());
    cgiFormEntryFirst = nullptr;
  }
  // rmdir takes only an empty directory, so it has to come after the entries and what belongs to
  // them are released.
  void TearDown() override {
    cgiFreeResources();
    rmdir(dir_.c_str());
  }

  // Replaces the whole list, so a test can call it once per row without fields leaking from one
  // row to the next. Upload numbering restarts at 0 on every call, and opening with "wb" empties a
  // file of the same name that is still there. Set({}) leaves no entries at all, which is how the
  // tests get a missing field.
  void Set(const std::vector<Field>& fields) {
    cgiFreeResources();
    int n = 0;
    for (const Field& f : fields) {
      if (f.isFile || !f.fileData.empty()) {
        std::string path = dir_ + "/upload" + std::to_string(n++);
        FILE* out = fopen(path.c_str(), "wb");
        fwrite(f.fileData.data(), 1, f.fileData.size(), out);
        fclose(out);
        // An upload entry gets "" as its value whatever f.value holds, so text queries on it see
        // an empty string. The size is passed separately from the path and comes from the byte
        // count, so data with NUL bytes keeps its full length.
        AppendFormEntry(&cgiFormEntryFirst, NewFormEntry(f.attr, "", f.fileName, f.contentType, path,
                                                         static_cast<long>(f.fileData.size())));
      } else {
        AppendFormEntry(&cgiFormEntryFirst, NewFormEntry(f.attr, f.value, f.fileName, f.contentType));
      }
    }
  }
  void SetOne(const std::string& value) { Set({{"f", value}}); }

  // Must stay declared above dir_, since members are initialised in declaration order and dir_ is
  // read from this one.
  TempDir tmp_{"query"};
  std::string dir_ = tmp_.path();
};

// Copies a null-terminated array of C strings; the caller still has to free the array. A null list
// and an empty list both give an empty vector, so a test that must tell them apart checks the
// pointer itself.
std::vector<std::string> Strings(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.emplace_back(*p);
  return out;
}

// Within a run of line break characters the carriage returns and line feeds are counted apart, and
// the larger count is the number of "\n" written. "\r\r\n" has two against one and gives "\n\n";
// "\r\n\r\n" has two of each and also gives two. The NoNewlines variant drops the whole run.
TEST_F(Query, TextCopyNormalisesLineBreaksAndTruncates) {
  struct Row {
    const char* name;
    std::string value;
    int max;
    std::string kept;  // cgiFormString
    cgiFormResultType keptResult;
    std::string dropped;  // cgiFormStringNoNewlines
    cgiFormResultType droppedResult;
  };
  // max includes the NUL: "abcdef" fits in 7 and keeps "abc" in 4. The two variants can differ on
  // truncation, because "ab\r\n" in 3 bytes loses its line feed in one, while the other has
  // nothing left to store. An empty output is cgiFormEmpty when nothing was cut, even if the field
  // held only line breaks, but cgiFormTruncated when "x" did not fit in 1 byte.
  const Row rows[] = {
      {"crlf", "a\r\nb", 100, "a\nb", cgiFormSuccess, "ab", cgiFormSuccess},
      {"lone cr and lf", "a\rb\nc", 100, "a\nb\nc", cgiFormSuccess, "abc", cgiFormSuccess},
      {"run is the larger count", "\r\r\n", 100, "\n\n", cgiFormSuccess, "", cgiFormEmpty},
      {"two crlf", "a\r\n\r\nb", 100, "a\n\nb", cgiFormSuccess, "ab", cgiFormSuccess},
      {"run at end", "a\n\n", 100, "a\n\n", cgiFormSuccess, "a", cgiFormSuccess},
      {"cut", "abcdef", 4, "abc", cgiFormTruncated, "abc", cgiFormTruncated},
      {"exact fit", "abcdef", 7, "abcdef", cgiFormSuccess, "abcdef", cgiFormSuccess},
      {"line feed cut", "ab\r\n", 3, "ab", cgiFormTruncated, "ab", cgiFormSuccess},
      {"run cut in the middle", "a\n\n\nb", 3, "a\n", cgiFormTruncated, "ab", cgiFormSuccess},
      {"empty", "", 10, "", cgiFormEmpty, "", cgiFormEmpty},
      {"only room for the NUL", "x", 1, "", cgiFormTruncated, "", cgiFormTruncated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetOne(row.value);
    // The buffer is longer than max and filled with '#', so the byte at index max shows a write
    // that goes one too far.
    std::vector<char> buf(static_cast<size_t>(row.max) + 8, '#');
    EXPECT_EQ(cgiFormString("f", buf.data(), row.max), row.keptResult);
    EXPECT_EQ(std::string(buf.data()), row.kept);
    EXPECT_EQ(buf[static_cast<size_t>(row.max)], '#') << "wrote past max";
    // Refilled so that the second function is judged by its own output and not by what the first
    // one left.
    buf.assign(buf.size(), '#');
    EXPECT_EQ(cgiFormStringNoNewlines("f", buf.data(), row.max), row.droppedResult);
    EXPECT_EQ(std::string(buf.data()), row.dropped);
  }
}

TEST_F(Query, TextOfMissingFieldAndSpaceNeeded) {
  Set({{"a", "hello"}, {"file", "", "x.txt", "", "data"}});
  // Starts as "junk" to show that a failed lookup still stores an empty string.
  char buf[8] = "junk";
  EXPECT_EQ(cgiFormString("A", buf, sizeof(buf)), cgiFormNotFound) << "names match by case";
  EXPECT_STREQ(buf, "");
  int need = 0;
  EXPECT_EQ(cgiFormStringSpaceNeeded("a", &need), cgiFormSuccess);
  // Five letters and the NUL.
  EXPECT_EQ(need, 6);
  EXPECT_EQ(cgiFormStringSpaceNeeded("file", &need), cgiFormSuccess);
  // The upload has an empty text value, so only the NUL needs room; its four data bytes do not
  // count.
  EXPECT_EQ(need, 1);
  EXPECT_EQ(cgiFormStringSpaceNeeded("zz", &need), cgiFormNotFound);
  EXPECT_EQ(need, 1);
  // Presence decides here, not the value: "hello" is as good as any other text.
  EXPECT_EQ(cgiFormCheckboxSingle("a"), cgiFormSuccess);
  EXPECT_EQ(cgiFormCheckboxSingle("b"), cgiFormNotFound);
}

TEST_F(Query, StringMultipleKeepsOrderAndNormalises) {
  // The entry "b" between the matches must be skipped, and the empty "a" must keep its place in
  // the result.
  Set({{"a", "1\r\n2"}, {"b", "x"}, {"a", ""}, {"a", "3"}});
  char** list = nullptr;
  ASSERT_EQ(cgiFormStringMultiple("a", &list), cgiFormSuccess);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"1\n2", "", "3"}));
  cgiStringArrayFree(list);

  list = nullptr;
  ASSERT_EQ(cgiFormStringMultiple("none", &list), cgiFormNotFound);
  ASSERT_NE(list, nullptr) << "an empty list, not a null one";
  EXPECT_EQ(list[0], nullptr);
  // The array is allocated even when nothing was found, so it has to be freed on this path too.
  cgiStringArrayFree(list);
}

// The first character after the skipped blanks decides whether the text counts as a number, and
// whatever follows the digits is ignored. So "-a" passes on its sign and converts to 0, "12abc"
// gives 12, and "x1" is a bad type that yields the default -1. A leading point is accepted for a
// double only, and "-2.75" read as an integer stops at the point and gives -2.
TEST_F(Query, Numbers) {
  struct Row {
    const char* value;  // null: no field
    int i;
    cgiFormResultType ir;
    double d;
    cgiFormResultType dr;
  };
  const Row rows[] = {
      {nullptr, -1, cgiFormNotFound, -1.0, cgiFormNotFound},
      {"", -1, cgiFormEmpty, -1.0, cgiFormEmpty},
      {"  42", 42, cgiFormSuccess, 42.0, cgiFormSuccess},
      {"\n\t 9", 9, cgiFormSuccess, 9.0, cgiFormSuccess},
      {"+7", 7, cgiFormSuccess, 7.0, cgiFormSuccess},
      {"x1", -1, cgiFormBadType, -1.0, cgiFormBadType},
      {"-a", 0, cgiFormSuccess, 0.0, cgiFormSuccess},
      {"12abc", 12, cgiFormSuccess, 12.0, cgiFormSuccess},
      {".5", -1, cgiFormBadType, 0.5, cgiFormSuccess},
      {"-2.75", -2, cgiFormSuccess, -2.75, cgiFormSuccess},
      {"\v5", -1, cgiFormBadType, -1.0, cgiFormBadType},  // only " \n\r\t" is skipped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(none)");
    if (row.value) {
      SetOne(row.value);
    } else {
      // An empty value would not do here, since that is reported as cgiFormEmpty and not as
      // cgiFormNotFound.
      Set({});
    }
    // 1234 is neither the default nor an expected value in the table, so a call that stores
    // nothing is noticed.
    int i = 1234;
    EXPECT_EQ(cgiFormInteger("f", &i, -1), row.ir);
    EXPECT_EQ(i, row.i);
    double d = 1234;
    EXPECT_EQ(cgiFormDouble("f", &d, -1.0), row.dr);
    EXPECT_DOUBLE_EQ(d, row.d);
  }
}

// A number outside the range is replaced by the bound it crossed, while a missing or unreadable
// number is replaced by the default. The default 7 differs from both bounds, so the rows show
// which of the two happened: "11" in 1..10 gives 10, "x" gives 7.
TEST_F(Query, BoundedNumbers) {
  struct Row {
    const char* value;
    int min, max;
    int i;
    cgiFormResultType r;
  };
  // With the bounds reversed, 0 is below the minimum 10 and becomes 10; the maximum 1 is not
  // applied afterwards.
  const Row rows[] = {
      {"0", 1, 10, 1, cgiFormConstrained},  {"11", 1, 10, 10, cgiFormConstrained},
      {"5", 1, 10, 5, cgiFormSuccess},      {"10", 1, 10, 10, cgiFormSuccess},
      {"0", 10, 1, 10, cgiFormConstrained},  // min tested first
      {"x", 1, 10, 7, cgiFormBadType},      {"", 1, 10, 7, cgiFormEmpty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value) + " in " + std::to_string(row.min) + ".." +
                 std::to_string(row.max));
    SetOne(row.value);
    int i = 0;
    EXPECT_EQ(cgiFormIntegerBounded("f", &i, row.min, row.max, 7), row.r);
    EXPECT_EQ(i, row.i);
    double d = 0;
    EXPECT_EQ(cgiFormDoubleBounded("f", &d, row.min, row.max, 7), row.r);
    // The rows hold whole numbers only, so the integer column serves as the expected double as
    // well.
    EXPECT_DOUBLE_EQ(d, row.i);
  }
  SetOne("nan");
  double d = 0;
  // "n" does not start a number.
  EXPECT_EQ(cgiFormDoubleBounded("f", &d, 0, 1, 0.5), cgiFormBadType);
  // The plus sign passes the check on the first character, and the conversion then reads "nan".
  // Comparisons with NaN are false, so neither bound replaces it.
  SetOne("+nan");
  EXPECT_EQ(cgiFormDoubleBounded("f", &d, 0, 1, 0.5), cgiFormSuccess);
  EXPECT_TRUE(std::isnan(d)) << "a NaN passes both bounds unchanged";
}

// The result is the index of the matching choice, compared with case, or the default 9. An empty
// value is treated as a wrong choice and has no result code of its own here.
TEST_F(Query, SingleChoice) {
  const char* const choices[] = {"red", "green"};
  struct Row {
    const char* value;  // null: no field
    int result;
    cgiFormResultType r;
  };
  const Row rows[] = {
      {"green", 1, cgiFormSuccess},
      {"Green", 9, cgiFormNoSuchChoice},
      {"", 9, cgiFormNoSuchChoice},
      {nullptr, 9, cgiFormNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(none)");
    if (row.value) {
      // The second entry is a valid choice, so the "Green" row would give 0 if the lookup went on
      // past the first entry of that name.
      Set({{"c", row.value}, {"c", "red"}});
    } else {
      Set({});
    }
    int result = -1;
    EXPECT_EQ(cgiFormSelectSingle("c", choices, 2, &result, 9), row.r);
    EXPECT_EQ(result, row.result);
    result = -1;
    EXPECT_EQ(cgiFormRadio("c", choices, 2, &result, 9), row.r);
    EXPECT_EQ(result, row.result);
  }
}

// Each choice has a flag that becomes 1 when some entry names it, and repeats do not add up: "a",
// "x", "a" gives {1, 0} with one invalid value. Having entries is not enough for success: "x" and
// "A" match no choice, so the result is cgiFormNotFound with two counted as invalid.
TEST_F(Query, MultipleChoice) {
  const char* const choices[] = {"a", "b"};
  struct Row {
    const char* name;
    std::vector<std::string> values;
    std::vector<int> flags;
    int invalid;
    cgiFormResultType r;
  };
  const Row rows[] = {
      {"valid, invalid, repeated", {"a", "x", "a"}, {1, 0}, 1, cgiFormSuccess},
      {"both", {"b", "a"}, {1, 1}, 0, cgiFormSuccess},
      {"none valid", {"x", "A"}, {0, 0}, 2, cgiFormNotFound},
      {"no field", {}, {0, 0}, 0, cgiFormNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Field> fields;
    for (const std::string& v : row.values) fields.push_back({"m", v});
    // Holds a valid choice under another name, which must not set the flag of "b".
    fields.push_back({"other", "b"});
    Set(fields);
    // Starting from 7 shows that flags of unselected choices are written as 0 and not left alone.
    std::vector<int> flags = {7, 7};
    int invalid = -1;
    EXPECT_EQ(cgiFormSelectMultiple("m", choices, 2, flags.data(), &invalid), row.r);
    EXPECT_EQ(flags, row.flags);
    EXPECT_EQ(invalid, row.invalid);
    flags = {7, 7};
    EXPECT_EQ(cgiFormCheckboxMultiple("m", choices, 2, flags.data(), &invalid), row.r);
    EXPECT_EQ(flags, row.flags);
  }
}

TEST_F(Query, FileNameAndContentType) {
  Set({{"up", "", "report.txt", "text/plain", "hello"}, {"plain", "v"}});
  struct Row {
    const char* name;
    const char* field;
    bool wantName;
    int space;
    const char* text;
    cgiFormResultType r;
  };
  // The space includes the NUL: "report.txt" has 10 characters and just fits in 11, while 7 leaves
  // "report". When the field, its file name or its content type is missing, the result code says
  // which, and the buffer still becomes an empty string.
  const Row rows[] = {
      {"name", "up", true, 64, "report.txt", cgiFormSuccess},
      {"name exact fit", "up", true, 11, "report.txt", cgiFormSuccess},
      {"name cut", "up", true, 7, "report", cgiFormTruncated},
      {"type", "up", false, 64, "text/plain", cgiFormSuccess},
      {"type cut", "up", false, 5, "text", cgiFormTruncated},
      {"no file name", "plain", true, 64, "", cgiFormNoFileName},
      {"no content type", "plain", false, 64, "", cgiFormNoContentType},
      {"not found", "zz", true, 64, "", cgiFormNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Larger than the biggest space in the table, 64, so that buf[row.space] is always a valid
    // index.
    char buf[80];
    memset(buf, '#', sizeof(buf));
    const cgiFormResultType r = row.wantName ? cgiFormFileName(row.field, buf, row.space)
                                             : cgiFormFileContentType(row.field, buf, row.space);
    EXPECT_EQ(r, row.r);
    EXPECT_STREQ(buf, row.text);
    EXPECT_EQ(buf[row.space], '#') << "wrote past resultSpace";
  }
  char untouched[4] = "abc";
  EXPECT_EQ(cgiFormFileName("up", untouched, 0), cgiFormTruncated);
  EXPECT_STREQ(untouched, "abc") << "no room at all: nothing written";
}

TEST_F(Query, FileSizeOpenReadClose) {
  // The explicit length 5 keeps the NUL in the middle; without it the string would end after "ab".
  Set({{"up", "", "x.bin", "", std::string("ab\0cd", 5)}, {"text", "v"}});
  int size = -1;
  EXPECT_EQ(cgiFormFileSize("up", &size), cgiFormSuccess);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(cgiFormFileSize("text", &size), cgiFormNotAFile);
  EXPECT_EQ(size, 0);
  size = -1;
  EXPECT_EQ(cgiFormFileSize("zz", &size), cgiFormNotFound);
  EXPECT_EQ(size, 0);
  // A null pointer is accepted by a caller who wants only the result code.
  EXPECT_EQ(cgiFormFileSize("up", nullptr), cgiFormSuccess);

  // A non-null marker that is never dereferenced; it shows that a failed open stores null over the
  // old handle.
  cgiFilePtr f = reinterpret_cast<cgiFilePtr>(1);
  EXPECT_EQ(cgiFormFileOpen("text", &f), cgiFormNotAFile);
  EXPECT_EQ(f, nullptr);
  f = reinterpret_cast<cgiFilePtr>(1);
  EXPECT_EQ(cgiFormFileOpen("zz", &f), cgiFormNotFound);
  EXPECT_EQ(f, nullptr);
  char buf[4];
  int got = -1;
  // Reading or closing a null handle returns a result code, so code that goes on after a failed
  // open gets an error.
  EXPECT_EQ(cgiFormFileRead(nullptr, buf, sizeof(buf), &got), cgiFormOpenFailed);
  EXPECT_EQ(cgiFormFileClose(nullptr), cgiFormOpenFailed);

  ASSERT_EQ(cgiFormFileOpen("up", &f), cgiFormSuccess);
  std::string data;
  // Five bytes in pieces of 3 take two reads, of 3 and 2 bytes, and a third that reports the end.
  // The limit of 10 keeps the test from hanging if the end is never reported.
  for (int i = 0; i < 10; ++i) {
    got = -1;
    const cgiFormResultType r = cgiFormFileRead(f, buf, 3, &got);
    if (r == cgiFormEOF) {
      EXPECT_EQ(got, -1) << "nothing stored at the end";
      break;
    }
    ASSERT_EQ(r, cgiFormSuccess);
    data.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(data, std::string("ab\0cd", 5));
  EXPECT_EQ(cgiFormFileClose(f), cgiFormSuccess);
}

// Several files under one name (a multiple file input): the functions that
// take a name see the first, and the lookup reaches every one of them with
// its own file.
TEST_F(Query, EveryFileOfOneNameIsReached) {
  Set({{"up", "", "a.txt", "text/plain", "one"}, {"note", "x"}, {"up", "", "b.bin", "", "second"}});
  char text[32];
  EXPECT_EQ(cgiFormFileName("up", text, sizeof(text)), cgiFormSuccess);
  EXPECT_STREQ(text, "a.txt");
  char** values = nullptr;
  ASSERT_EQ(cgiFormStringMultiple("up", &values), cgiFormSuccess);
  // Both uploads appear with their empty text value, and "note" is left out.
  EXPECT_EQ(Strings(values), (std::vector<std::string>{"", ""}));
  cgiStringArrayFree(values);
  std::vector<std::string> seen;
  // FindNext takes no argument and continues from the position FindFirst left, so no other lookup
  // may start inside this loop.
  for (cgiFormEntry* e = cgiFormEntryFindFirst("up"); e; e = cgiFormEntryFindNext()) {
    FILE* f = fopen(e->tfileName, "rb");
    ASSERT_NE(f, nullptr) << e->tfileName;
    char buf[16];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    // Joining file name and contents proves that each entry leads to its own temporary file, not
    // just that two entries exist.
    seen.push_back(std::string(e->fileName) + ":" + std::string(buf, n));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt:one", "b.bin:second"}));
}

TEST_F(Query, FileOpenOfVanishedTemporaryFile) {
  Set({{"up", "", "x.bin", "", "data"}});
  // The entry stays in the list while its file goes, so the open fails with cgiFormIO, distinct
  // from an unknown field or one that is not a file.
  unlink(cgiFormEntryFirst->tfileName);
  cgiFilePtr f = reinterpret_cast<cgiFilePtr>(1);
  EXPECT_EQ(cgiFormFileOpen("up", &f), cgiFormIO);
  EXPECT_EQ(f, nullptr);
}

TEST_F(Query, EntriesListsEachNameOnce) {
  // Names come back in the order of their first appearance, and the empty name counts as a name
  // like the others.
  Set({{"a", "1"}, {"b", "2"}, {"a", "3"}, {"", "4"}, {"b", "5"}});
  char** names = nullptr;
  ASSERT_EQ(cgiFormEntries(&names), cgiFormSuccess);
  EXPECT_EQ(Strings(names), (std::vector<std::string>{"a", "b", ""}));
  cgiStringArrayFree(names);

  Set({});
  ASSERT_EQ(cgiFormEntries(&names), cgiFormSuccess);
  // With no entries the result is still success and an allocated array, which holds only the
  // closing null.
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], nullptr);
  cgiStringArrayFree(names);
}

// The two escapers cover different characters: cgiHtmlEscape replaces <, > and & but keeps the
// quote, while cgiValueEscape replaces only the double quote.
TEST_F(Query, Escaping) {
  const std::string text = "a<b&c>\"d";
  EXPECT_EQ(CgiOutput([&] { EXPECT_EQ(cgiHtmlEscape(text.c_str()), cgiFormSuccess); }),
            "a&lt;b&amp;c&gt;\"d");
  EXPECT_EQ(CgiOutput([&] { EXPECT_EQ(cgiValueEscape(text.c_str()), cgiFormSuccess); }),
            "a<b&c>&#34;d");
  // The Data variants go by length, so the NUL is written through and the quote after it is still
  // handled. That makes 4+1+1 = 6 bytes in the first case and 1+1+5 = 7 in the second.
  const std::string withNul("<\0\"", 3);
  EXPECT_EQ(CgiOutput([&] { cgiHtmlEscapeData(withNul.data(), 3); }), std::string("&lt;\0\"", 6));
  EXPECT_EQ(CgiOutput([&] { cgiValueEscapeData(withNul.data(), 3); }), std::string("<\0&#34;", 7));
}

TEST_F(Query, EscapingReportsAFailedWrite) {
  FILE* saved = cgiOut;
  cgiOut = fopen("/dev/null", "r");  // every write fails
  ASSERT_NE(cgiOut, nullptr);
  EXPECT_EQ(cgiHtmlEscape("a<b"), cgiFormIO);
  EXPECT_EQ(cgiValueEscape("\""), cgiFormIO);
  // No bytes means no write, so even this stream gives success.
  EXPECT_EQ(cgiHtmlEscapeData("", 0), cgiFormSuccess);
  fclose(cgiOut);
  cgiOut = saved;
}

// The query functions over what the multipart parser really makes.
TEST_F(Query, RoundTripThroughMultipartRequest) {
  // After the first two bytes comes "\r\n--Xy", which matches the delimiter up to its last letter.
  // The parser has to give those bytes back as data once "\xff" breaks the match.
  const std::string data("\x00\x01\r\n--Xy\xff", 9);  // holds a partial delimiter
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"n\"\r\n\r\n"
      " 17\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"d.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      data +
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "second\r\n"
      "--XyZ--\r\n";
  // Owns the characters cgicTempDir points to, so it must outlive the parsing and stay until the
  // old pointer is restored.
  std::string tempDir = dir_ + "/";
  char* savedTemp = cgicTempDir;
  cgicTempDir = tempDir.data();
  FILE* in = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
  FILE* savedIn = cgiIn;
  cgiIn = in;
  strcpy(cgiContentTypeData, "multipart/form-data");
  cgiContentType = cgiContentTypeData;
  char* savedBoundary = cgiMultipartBoundary;
  char boundary[] = "XyZ";
  // Set without the two leading dashes that the delimiter lines in the body carry.
  cgiMultipartBoundary = boundary;
  cgiContentLength = static_cast<int>(body.size());
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  // Put back before the stream is closed, so cgiIn does not point to a closed stream.
  cgiIn = savedIn;
  fclose(in);

  char text[64];
  EXPECT_EQ(cgiFormString("note", text, sizeof(text)), cgiFormSuccess);
  EXPECT_STREQ(text, "line1\nline2");
  char** notes = nullptr;
  ASSERT_EQ(cgiFormStringMultiple("note", &notes), cgiFormSuccess);
  EXPECT_EQ(Strings(notes), (std::vector<std::string>{"line1\nline2", "second"}));
  cgiStringArrayFree(notes);
  int n = 0;
  // The value " 17" has its blank skipped, reads as 17 and is brought down to the maximum 10.
  EXPECT_EQ(cgiFormIntegerBounded("n", &n, 0, 10, 1), cgiFormConstrained);
  EXPECT_EQ(n, 10);
  char** names = nullptr;
  ASSERT_EQ(cgiFormEntries(&names), cgiFormSuccess);
  EXPECT_EQ(Strings(names), (std::vector<std::string>{"note", "n", "up"}));
  cgiStringArrayFree(names);

  EXPECT_EQ(cgiFormFileName("up", text, sizeof(text)), cgiFormSuccess);
  EXPECT_STREQ(text, "d.bin");
  EXPECT_EQ(cgiFormFileContentType("up", text, sizeof(text)), cgiFormSuccess);
  EXPECT_STREQ(text, "application/octet-stream");
  int size = 0;
  EXPECT_EQ(cgiFormFileSize("up", &size), cgiFormSuccess);
  EXPECT_EQ(size, 9);
  cgiFilePtr f = nullptr;
  ASSERT_EQ(cgiFormFileOpen("up", &f), cgiFormSuccess);
  char buf[64];
  int got = 0;
  ASSERT_EQ(cgiFormFileRead(f, buf, sizeof(buf), &got), cgiFormSuccess);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), data);
  // The 64-byte buffer took all 9 bytes in the first read, so this one finds the end.
  EXPECT_EQ(cgiFormFileRead(f, buf, sizeof(buf), &got), cgiFormEOF);
  cgiFormFileClose(f);
  EXPECT_EQ(cgiFormFileOpen("note", &f), cgiFormNotAFile);

  // Entries are freed while the directory string still exists. The pointers are then restored
  // because tempDir and boundary are locals, gone by the time TearDown runs.
  cgiFreeResources();
  cgicTempDir = savedTemp;
  cgiMultipartBoundary = savedBoundary;
}

}  // namespace
