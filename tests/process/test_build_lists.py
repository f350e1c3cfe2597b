"""The build names its files: every source of a library or program and every
test module is listed by name in the CMake files, so a file left out of a
list would silently not be built or not be run. These checks find such a
file, and a name listed for a file that is not there."""

import os
import re
import unittest

from gateway import SOURCE_DIR


def cmake_lists(path: str) -> dict:
    """The set(<name> <item>...) lists of a CMake file, by name."""
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    return {m.group(1): m.group(2).split()
            for m in re.finditer(r"\bset\((\w+)\s*([^)]*)\)", text)}


def files(folder: str, pattern: str) -> set:
    full = os.path.join(SOURCE_DIR, folder)
    return {n for n in os.listdir(full)
            if re.fullmatch(pattern, n) and os.path.isfile(os.path.join(full, n))}


class BuildNamesItsFiles(unittest.TestCase):
    def test_no_pattern_collects_files(self):
        for root, dirs, names in os.walk(SOURCE_DIR):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build", "node_modules"))]
            for n in names:
                if n == "CMakeLists.txt" or n.endswith(".cmake"):
                    with open(os.path.join(root, n), encoding="utf-8") as f:
                        self.assertNotIn("file(GLOB", f.read(), os.path.join(root, n))

    def test_each_layer_source_in_one_list(self):
        lists = cmake_lists("cmake/variant.cmake")
        # Built elsewhere: the program entry, the module loaded at run time.
        elsewhere = {"cgitrelm": {"main.cpp"}, "platform": {"dnssd_module.cpp"}}
        for layer in ("platform", "cgic", "cgisocket", "cgitrelm"):
            with self.subTest(layer=layer):
                both = lists["cgirelay_%s_sources" % layer]
                legacy = lists.get("cgirelay_%s_legacy_sources" % layer, [])
                self.assertFalse(set(both) & set(legacy), "in both lists")
                self.assertEqual(len(both) + len(legacy), len(set(both) | set(legacy)),
                                 "listed twice")
                self.assertEqual(set(both) | set(legacy) | elsewhere.get(layer, set()),
                                 files("src/" + layer, r".*\.cpp"))

    def test_each_unit_test_source_listed(self):
        lists = cmake_lists("tests/CMakeLists.txt")
        folders = {d for d in os.listdir(os.path.join(SOURCE_DIR, "tests/unit"))
                   if os.path.isdir(os.path.join(SOURCE_DIR, "tests/unit", d))}
        for folder in folders:
            with self.subTest(folder=folder):
                listed = lists.get("unit_%s_sources" % folder, [])
                # A program may also take a file of another folder (the fault
                # sweep runs in both builds): it must be there.
                for name in listed:
                    self.assertTrue(os.path.isfile(os.path.join(
                        SOURCE_DIR, "tests/unit", folder, name)), name)
                self.assertEqual({n for n in listed if "/" not in n},
                                 files("tests/unit/" + folder, r".*\.cpp"))
        self.assertEqual({k[len("unit_"):-len("_sources")] for k in lists
                          if re.fullmatch(r"unit_\w+_sources", k)}, folders)

    def test_each_test_module_listed(self):
        lists = cmake_lists("tests/CMakeLists.txt")
        for kind in ("process", "python", "e2e"):
            with self.subTest(kind=kind):
                listed = lists["%s_tests" % kind]
                self.assertEqual(len(listed), len(set(listed)), "listed twice")
                self.assertEqual({n + ".py" for n in listed},
                                 files("tests/" + kind, r"test_\w+\.py"))


if __name__ == "__main__":
    unittest.main()
