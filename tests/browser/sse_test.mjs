// Server-sent events through a web server -> cgirelay ("streaming" on) ->
// the WSGI bridge -> tests/e2e/stream_app.py, in Debian's headless
// Chromium: the page's EventSource must get every event while the stream is
// still open, none of them "late" (the application sends the next event only
// once the page has acknowledged the last, or after 5 s marked late).
//
// usage: node sse_test.mjs SERVER_NAME PAGE_URL ACK_DIR OUTPUT_DIR
// A screenshot lands in OUTPUT_DIR/sse-SERVER_NAME.png.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { openChromium } from "./chromium.mjs";

const [server, pageUrl, ackDir, outDir] = process.argv.slice(2);
const EVENTS = 4;

function fail(message) {
  console.error(`browser test (SSE, ${server}): ` + message);
  process.exitCode = 1;
}

mkdirSync(outDir, { recursive: true });
const { context, close } = await openChromium();
try {
  const page = context.pages()[0] || await context.newPage();
  const response = await page.goto(pageUrl);
  if (response.status() !== 200) fail("the page answered " + response.status());
  const started = await page.evaluate(([n, dir]) => { watch(n, dir); return performance.now(); },
                                      [EVENTS, ackDir]);
  await page.waitForFunction(() => window.streamDone, null, { timeout: 60_000 });
  const received = await page.evaluate(() => window.received);
  const data = received.map((e) => e.data);
  const want = Array.from({ length: EVENTS }, (_, i) => `event ${i}`);
  if (JSON.stringify(data) !== JSON.stringify(want)) {
    fail("events " + JSON.stringify(data) + ", wanted " + JSON.stringify(want));
  }
  await page.screenshot({ path: join(outDir, `sse-${server}.png`), fullPage: true });
  const first = received.length ? (received[0].at - started).toFixed(0) : "-";
  if (!process.exitCode) console.log(`SSE through ${server} and cgirelay: ${received.length} events one by one, ` +
              `the first after ${first} ms`);
} catch (e) {
  fail(String(e));
} finally {
  await close();
}
