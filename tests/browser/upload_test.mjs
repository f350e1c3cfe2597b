// Drives the demo's upload page in Debian's headless Chromium with a
// throttled upload, and checks what the user sees: the progress responder's
// answers while the upload runs, with a growing "done", and the script
// server's answer, which must show the file arrived intact.
//
// usage: node upload_test.mjs BASE_URL OUTPUT_DIR
// BASE_URL serves /upload.html, /cgi-bin/cgirelay and /cgi-bin/progress; the
// script server behind it answers with a JSON summary holding each upload's
// SHA-256 (tests/lib/echo_server.py). A screenshot lands in OUTPUT_DIR.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { openChromium } from "./chromium.mjs";

const [base, outDir] = process.argv.slice(2);
const FILE_SIZE = 1_500_000;
const UPLOAD_RATE = 300_000;  // bytes per second from the browser to the server

// A TCP proxy in front of the web server that passes the browser's bytes on
// at UPLOAD_RATE, so the upload takes seconds and can be watched. Answers
// flow back unthrottled.
function throttlingProxy(target) {
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.hostname);
    let budget = 0;
    let last = Date.now();
    client.on("data", (chunk) => {
      const now = Date.now();
      budget = Math.min(budget + ((now - last) / 1000) * UPLOAD_RATE, UPLOAD_RATE / 10);
      last = now;
      budget -= chunk.length;
      upstream.write(chunk);
      if (budget < 0) {
        client.pause();
        setTimeout(() => client.resume(), (-budget / UPLOAD_RATE) * 1000);
      }
    });
    upstream.pipe(client);
    const close = () => { client.destroy(); upstream.destroy(); };
    client.on("error", close).on("close", close);
    upstream.on("error", close).on("close", close);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function fail(message) {
  console.error("browser test: " + message);
  process.exitCode = 1;
}

const target = new URL(base);
const proxy = await throttlingProxy({ hostname: target.hostname, port: Number(target.port) });
const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
mkdirSync(outDir, { recursive: true });
const { context, close } = await openChromium();
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(proxyUrl + "/upload.html");
  const data = randomBytes(FILE_SIZE);
  const digest = createHash("sha256").update(data).digest("hex");
  await page.setInputFiles("#file", { name: "big.bin", mimeType: "application/octet-stream", buffer: data });
  const started = Date.now();
  await page.click("#send");

  // A screenshot while the bar moves, once two answers have come in.
  await page.waitForFunction(() => window.progressAnswers.filter((a) => a.done > 0).length >= 2,
                             null, { timeout: 60_000 });
  await page.screenshot({ path: join(outDir, "upload-in-progress.png") });
  await page.waitForFunction(() => window.uploadResponse !== undefined, null, { timeout: 120_000 });
  await page.screenshot({ path: join(outDir, "upload.png"), fullPage: true });
  const seconds = (Date.now() - started) / 1000;

  const answers = await page.evaluate(() => window.progressAnswers);
  const response = JSON.parse(await page.evaluate(() => window.uploadResponse).then(
    (text) => text.slice(text.indexOf("{"))));
  const doneValues = answers.map((a) => a.done).filter((d) => d > 0);
  const growing = doneValues.filter((d, i) => i > 0 && d > doneValues[i - 1]).length;
  console.log(`upload of ${FILE_SIZE} bytes in ${seconds.toFixed(1)} s; ` +
              `${answers.length} progress answers: ` +
              answers.map((a) => `${a.done}/${a.length}`).join(" "));
  if (doneValues.length < 2 || growing < 1) fail("no two progress answers with a growing done");
  if (answers.some((a) => a.length !== 0 && a.length < FILE_SIZE)) fail("announced length too small");
  const file = response.files && response.files.upload;
  if (!file || file.sha256 !== digest || file.size !== FILE_SIZE || file.filename !== "big.bin") {
    fail("the script server did not receive the file intact: " + JSON.stringify(file));
  }
  if (response.fields.note !== "sent with a progress bar") fail("the note field was lost");
  const shown = await page.locator("#status").textContent();
  if (!/Upload complete \(HTTP 200\)/.test(shown)) fail("the page shows: " + shown);
} finally {
  await close();
  proxy.close();
}
