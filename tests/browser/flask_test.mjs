// Drives the Flask application of tests/e2e/flask_app.py, served through
// lighttpd -> cgirelay -> the WSGI bridge, in Debian's headless Chromium:
// a form with a multiple file input sent by the page, and a fetch() of JSON.
// The application's answers must show every file intact and the JSON read.
//
// usage: node flask_test.mjs APP_URL OUTPUT_DIR
// APP_URL is the application's root (e.g. http://127.0.0.1:8080/cgi-bin/app/).
// A screenshot lands in OUTPUT_DIR/flask.png.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openChromium } from "./chromium.mjs";

const [appUrl, outDir] = process.argv.slice(2);

function fail(message) {
  console.error("browser test (Flask): " + message);
  process.exitCode = 1;
}

mkdirSync(outDir, { recursive: true });
const { context, close } = await openChromium();
try {
  const page = context.pages()[0] || await context.newPage();
  const response = await page.goto(appUrl);
  if (response.status() !== 200) fail("the page answered " + response.status());

  const files = [
    { name: "photo.bin", mimeType: "application/octet-stream", buffer: randomBytes(700_000) },
    { name: "notes \u00e9t\u00e9.txt", mimeType: "text/plain", buffer: Buffer.from("line 1\r\nline 2\n") },
  ];
  await page.setInputFiles("#files", files);
  await page.click("#send");
  await page.waitForFunction(() => window.uploadResult !== undefined, null, { timeout: 60_000 });
  const upload = await page.evaluate(() => window.uploadResult);
  const got = ((upload.json || {}).files || []).map((f) => `${f.field} ${f.filename} ${f.size} ${f.sha256}`);
  const want = files.map((f) => `files ${f.name} ${f.buffer.length} ` +
                                createHash("sha256").update(f.buffer).digest("hex"));
  if (upload.status !== 200 || JSON.stringify(got) !== JSON.stringify(want)) {
    fail("upload: " + JSON.stringify(upload) + " wanted " + JSON.stringify(want));
  }
  if (JSON.stringify((upload.json || {}).fields) !== JSON.stringify({ note: ["from the browser"] })) {
    fail("the note field: " + JSON.stringify(upload.json.fields));
  }

  await page.click("#fetch");
  await page.waitForFunction(() => window.fetchResult !== undefined, null, { timeout: 60_000 });
  const fetched = await page.evaluate(() => window.fetchResult);
  if (fetched.status !== 200 || !fetched.json || fetched.json.sum !== 6.5 || fetched.json.received.text !== "gr\u00fc\u00dfe") {
    fail("fetch: " + JSON.stringify(fetched));
  }
  await page.screenshot({ path: join(outDir, "flask.png"), fullPage: true });
  console.log("Flask through cgirelay: upload of 2 files and fetch() of JSON answered as expected");
} finally {
  await close();
}
