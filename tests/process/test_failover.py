"""Several configured script servers, some of them down: with "failover" the
gateway goes on to the next one when it cannot connect; without it the
request fails as before. A server that was reached is never asked twice."""

import re
import time
import unittest

from gateway import Gateway, closed_port, debug_settings
from script_server import ScriptServer

REPLY = b"Content-Type: text/plain\r\n\r\nok"
GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}
RUNS = 12


class Failover(unittest.TestCase):
    def runs(self, config, n=RUNS):
        results = []
        with Gateway(config) as gw:
            for _ in range(n):
                gw.clear_log()
                res = gw.run(GET)
                self.assertEqual(res.files, [])
                results.append(res)
                time.sleep(0.003)  # another millisecond for the clock's pick
        return results

    def test_every_request_answered_while_servers_are_down(self):
        # Three of four ports have nothing listening (the servers are
        # stopped); the clock picks one of the four for each request.
        with ScriptServer(reply=("utf8", REPLY)) as srv:
            down = [closed_port() for _ in range(3)]
            ports = down[:2] + [srv.port] + down[2:]
            results = self.runs(debug_settings(ports, failover=True, timeout="5"))
        for res in results:
            self.assertEqual((res.status, res.stdout), (0, REPLY), res.log)
            # Each failed server is named; none is tried twice.
            failed = re.findall(r"failover: 127\.0\.0\.1 port (\d+) not reached \(err=111\)\n", res.log)
            self.assertTrue(set(map(int, failed)) <= set(down), res.log)
            self.assertEqual(len(failed), len(set(failed)), res.log)
        self.assertEqual(len(srv.requests), RUNS)
        self.assertTrue(any("failover:" in r.log for r in results), "some request met a stopped server")

    def test_addresses_are_tried_as_well(self):
        # Nothing listens on 127.0.0.2: connecting there is refused.
        with ScriptServer(reply=("utf8", REPLY)) as srv:
            config = debug_settings([srv.port], ["127.0.0.2", "127.0.0.1"], failover=True,
                                    timeout="5")
            results = self.runs(config, n=6)
        for res in results:
            self.assertEqual((res.status, res.stdout), (0, REPLY), res.log)
        self.assertEqual(len(srv.requests), 6)

    def test_off_the_request_fails_as_before(self):
        with ScriptServer(reply=("utf8", REPLY)) as srv:
            down = [closed_port() for _ in range(3)]
            for config in (debug_settings(down + [srv.port], timeout="5"),
                           debug_settings(down + [srv.port], failover=False, timeout="5")):
                results = self.runs(config)
                statuses = {r.status for r in results}
                self.assertTrue(statuses <= {0, 111}, statuses)
                self.assertIn(111, statuses)
                self.assertFalse(any("failover" in r.log for r in results))

    def test_all_servers_down(self):
        down = [closed_port() for _ in range(3)]
        for res in self.runs(debug_settings(down, failover=True, timeout="5"), n=2):
            self.assertEqual((res.status, res.stdout), (111, b""), res.log)
            self.assertEqual(len(re.findall(r"failover: .* not reached \(err=111\)\n", res.log)), 3, res.log)
            self.assertTrue(res.log.endswith("ret 111\n\n\n"), res.log)

    def test_one_time_limit_for_all_servers(self):
        # A connect that hangs (the listen queue is full) is not a refusal:
        # when the limit passes, the request ends, with no further server
        # tried and no time limit of its own for each.
        with ScriptServer(mode="full_queue") as hang:
            config = debug_settings([closed_port(), hang.port, closed_port()], failover=True, timeout="1")
            start = time.monotonic()
            results = self.runs(config, n=3)
            elapsed = time.monotonic() - start
        for res in results:
            self.assertEqual((res.status, res.stdout), (-1712 & 0xFF, b""), res.log)
            self.assertEqual(res.log.count("Sendata err=-1712\n"), 1, res.log)
            self.assertNotIn("port %d not reached" % hang.port, res.log)
        self.assertLess(elapsed, 3 * 3.0)

    def test_a_server_that_was_reached_is_not_asked_again(self):
        # Both servers accept the connection and then close it without an
        # answer: that is the reply (empty), not a reason to go on.
        with ScriptServer(mode="close") as a, ScriptServer(mode="close") as b:
            results = self.runs(debug_settings([a.port, b.port], failover=True, timeout="5"), n=6)
            time.sleep(0.2)
            self.assertEqual(a.connections + b.connections, 6)
        for res in results:
            self.assertEqual((res.status, res.stdout), (0, b""), res.log)
            self.assertNotIn("failover", res.log)


if __name__ == "__main__":
    unittest.main()
