#!/usr/bin/python3
"""malvik-host's Modbus TCP server end to end, through the real host and
library, with clients the project did not write (pymodbus, mbpoll) and raw
sockets for broken frames. All traffic stays on 127.0.0.1; the host picks a
free port and prints it.

Usage: test_modbus_e2e.py MALVIK_HOST [unittest arguments, e.g. a class name]
Exits 77 (skipped) when pymodbus or mbpoll is missing.
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from pymodbus.client import ModbusTcpClient
    from pymodbus.exceptions import ConnectionException
    from pymodbus.other_message import ReportSlaveIdRequest
except ImportError:  # pragma: no cover
    print("pymodbus is missing: apt-get install python3-pymodbus")
    sys.exit(77)

HOST_BINARY = None
MBPOLL = shutil.which("mbpoll")

ILLEGAL_FUNCTION, ILLEGAL_DATA_ADDRESS, ILLEGAL_DATA_VALUE = 1, 2, 3


class Host:
    """One malvik-host run with the Modbus server on a free loopback port."""

    def __init__(self, *args, max_seconds=60):
        self.dir = tempfile.mkdtemp(prefix="malvik-modbus-")
        cmd = [HOST_BINARY, "--modbus", "127.0.0.1:0", "--view", "lines", "--no-python",
               "--state-dir", self.dir, "--duration", str(max_seconds), *args]
        # A session of its own: the host never shares the test runner's job control.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self.lines = []
        self._got_port = threading.Event()
        self.port = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._got_port.wait(15) or self.port is None:
            self.stop()
            raise AssertionError("no Modbus endpoint in the host's output:\n" + "".join(self.lines))
        # Reads answer once the first sample has arrived.
        self.wait_for(self.answers, "a first answer")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            m = re.search(r"Modbus TCP server on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                self._got_port.set()
        self._got_port.set()

    def answers(self):
        try:
            c = self.client()
        except AssertionError:
            return False
        try:
            return not c.read_input_registers(0, 1).isError() or not c.read_coils(100, 1).isError()
        except ConnectionException:
            return False
        finally:
            c.close()

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        assert c.connect(), "cannot connect"
        return c

    def wait_for(self, condition, what, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        raise AssertionError("timed out waiting for " + what)

    def stop(self):
        """Ctrl-C, as a user stops it; returns the output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._reader.join(5)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.rc = rc
        return "".join(self.lines)


def code_of(response):
    return getattr(response, "exception_code", None) if response.isError() else None


def raw_request(unit, pdu, transaction=1, protocol=0, length=None):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", transaction, protocol, length, unit) + pdu


def recv_frame(sock, timeout=3):
    """One answer frame, or b'' when the server closed the connection."""
    sock.settimeout(timeout)
    data = b""
    try:
        while len(data) < 6:
            chunk = sock.recv(260)
            if not chunk:
                return data
            data += chunk
        need = 6 + struct.unpack(">H", data[4:6])[0]
        while len(data) < need:
            chunk = sock.recv(260)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return data


class DefaultMap(unittest.TestCase):
    """The default map, from the variable list's direction column."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.c = cls.host.client()

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        out = cls.host.stop()
        assert cls.host.rc == 0, out

    def test_coil_in1_drives_out1_and_reads_back(self):
        for value in (True, False, True):
            self.assertFalse(self.c.write_coil(0, value).isError())  # IN_1
            self.host.wait_for(lambda: self.c.read_discrete_inputs(0, 1).bits[0] == value, f"OUT_1 {value}")
            self.assertEqual(self.c.read_coils(0, 1).bits[0], value)
        # Several at once: IN_2, IN_3 into OUT_2, OUT_3.
        self.assertFalse(self.c.write_coils(1, [True, True]).isError())
        self.host.wait_for(lambda: self.c.read_discrete_inputs(0, 4).bits[:4] == [True, True, True, False], "OUT_1..3")
        self.c.write_coils(0, [False, False, False])

    def test_holding_value_in1_drives_value_out1(self):
        self.assertFalse(self.c.write_register(0, 4321).isError())  # VALUE_IN_1
        self.host.wait_for(lambda: self.c.read_input_registers(0, 1).registers == [4321], "VALUE_OUT_1")
        self.assertFalse(self.c.write_registers(0, [1, 65535, 7]).isError())
        self.host.wait_for(lambda: self.c.read_input_registers(0, 3).registers == [1, 65535, 7], "VALUE_OUT_1..3")
        self.assertEqual(self.c.read_holding_registers(0, 6).registers[:3], [1, 65535, 7])

    def test_exception_codes(self):
        cases = [
            ("write to an unmapped coil", lambda: self.c.write_coil(5, True), ILLEGAL_DATA_ADDRESS),
            ("write to an unmapped holding register", lambda: self.c.write_register(6, 1), ILLEGAL_DATA_ADDRESS),
            ("write running past the mapped coils", lambda: self.c.write_coils(4, [True, True]), ILLEGAL_DATA_ADDRESS),
            ("read past the discrete inputs", lambda: self.c.read_discrete_inputs(0, 8), ILLEGAL_DATA_ADDRESS),
            ("read of an unmapped input register", lambda: self.c.read_input_registers(3, 1), ILLEGAL_DATA_ADDRESS),
            ("read near the top of the address space", lambda: self.c.read_coils(65535, 2), ILLEGAL_DATA_ADDRESS),
            ("read of 126 registers", lambda: self.c.read_holding_registers(0, 126), ILLEGAL_DATA_VALUE),
            ("read of 2001 coils", lambda: self.c.read_coils(0, 2001), ILLEGAL_DATA_VALUE),
            ("write of 1969 coils", lambda: self.c.write_coils(0, [False] * 1969), ILLEGAL_DATA_VALUE),
            ("report server id", lambda: self.c.execute(ReportSlaveIdRequest(unit=1)), ILLEGAL_FUNCTION),
        ]
        for what, call, code in cases:
            with self.subTest(what):
                self.assertEqual(code_of(call()), code)
        # No write that was refused changed anything.
        self.assertEqual(self.c.read_coils(4, 1).bits[0], False)

    def test_raw_exceptions_pymodbus_cannot_send(self):
        with socket.create_connection(("127.0.0.1", self.host.port)) as s:
            cases = [
                ("coil value other than FF00 or 0000", struct.pack(">BHH", 5, 0, 0x1234), ILLEGAL_DATA_VALUE),
                ("byte count that does not match the quantity", struct.pack(">BHHBB", 15, 0, 9, 1, 0), ILLEGAL_DATA_VALUE),
                ("quantity 0", struct.pack(">BHH", 3, 0, 0), ILLEGAL_DATA_VALUE),
                ("unknown function with data", bytes([0x2B, 0x0E, 0x01, 0x00]), ILLEGAL_FUNCTION),
                ("unknown function", bytes([0x41]), ILLEGAL_FUNCTION),
                ("a code with the exception bit", struct.pack(">BHH", 0x83, 0, 1), ILLEGAL_FUNCTION),
                ("code 0xFF", bytes([0xFF]), ILLEGAL_FUNCTION),
            ]
            for n, (what, pdu, code) in enumerate(cases):
                with self.subTest(what):
                    s.sendall(raw_request(1, pdu, transaction=100 + n))
                    answer = recv_frame(s)
                    self.assertEqual(len(answer), 9, answer)
                    self.assertEqual(struct.unpack(">H", answer[:2])[0], 100 + n, "transaction id echoed")
                    self.assertEqual(answer[7], pdu[0] | 0x80)
                    self.assertEqual(answer[8], code)

    def test_any_unit_id_is_served(self):
        with socket.create_connection(("127.0.0.1", self.host.port)) as s:
            for unit in (0, 1, 17, 255):
                with self.subTest(unit=unit):
                    s.sendall(raw_request(unit, struct.pack(">BHH", 4, 0, 3)))
                    answer = recv_frame(s)
                    self.assertEqual(answer[6], unit)
                    self.assertEqual(answer[7:9], bytes([4, 6]))

    @unittest.skipUnless(MBPOLL, "mbpoll is missing: apt-get install mbpoll")
    def test_a_port_in_use_is_a_failed_start_and_a_bad_port_bad_input(self):
        state = tempfile.mkdtemp(prefix="malvik-modbus-busy-")
        try:
            for where, code, message in ((f"127.0.0.1:{self.host.port}", 1, "Address already in use"),
                                         ("127.0.0.1:65536", 2, "the port is a number")):
                r = subprocess.run([HOST_BINARY, "--modbus", where, "--view", "none", "--no-python",
                                    "--state-dir", state, "--duration", "5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertIn(message, r.stdout)
        finally:
            shutil.rmtree(state, ignore_errors=True)

    def test_mbpoll_writes_in2_and_value_in2_and_reads_the_outputs(self):
        port = str(self.host.port)
        base = [MBPOLL, "-m", "tcp", "-p", port, "-0", "-1", "-t"]

        def run(*args):
            r = subprocess.run(base + list(args), capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return r.stdout

        run("0", "-r", "1", "127.0.0.1", "1")  # coil 1 = IN_2
        run("4", "-r", "1", "127.0.0.1", "2024")  # holding register 1 = VALUE_IN_2
        self.host.wait_for(lambda: re.search(r"\[1\]:\s+1\b", run("1", "-r", "0", "-c", "3", "127.0.0.1")),
                           "OUT_2 in mbpoll's discrete inputs")
        self.host.wait_for(lambda: re.search(r"\[1\]:\s+2024\b", run("3", "-r", "0", "-c", "3", "127.0.0.1")),
                           "VALUE_OUT_2 in mbpoll's input registers")
        # Coil 5 is not mapped.
        r = subprocess.run(base + ["0", "-r", "5", "127.0.0.1", "1"], capture_output=True, text=True, timeout=20)
        self.assertIn("illegal data address", (r.stdout + r.stderr).lower())
        run("0", "-r", "1", "127.0.0.1", "0")


class MapFile(unittest.TestCase):
    """--modbus-map: another layout, a scale, a read-only register, and a
    value that does not fit its variable."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="malvik-modbus-map-")
        cls.map = os.path.join(cls.tmp, "plant.map")
        with open(cls.map, "w") as f:
            f.write("# table  address  variable  [scale] [readonly]\n"
                    "coil     100  IN_4\n"
                    "coil     101  IN_1        readonly\n"
                    "discrete 200  OUT_4\n"
                    "holding  10   VALUE_IN_3\n"
                    "holding  11   PULSE_TIMER.TIMER_MODE\n"
                    "input    20   PULSE_TIMER.PT  1000   # milliseconds\n"
                    "input    21   VALUE_OUT_3\n"
                    "input    22   PULSE_TIMER.PT  100000\n"
                    "holding  12   PULSE_TIMER.PT  int32 1000 low-first\n"
                    "holding  14   PULSE_TIMER.ET  0.00001\n"
                    "coil     102  BLINK\n")
        cls.host = Host("--modbus-map", cls.map, "--trace", "PULSE")
        cls.c = cls.host.client()

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        out = cls.host.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert cls.host.rc == 0, out

    def test_the_file_decides_the_layout(self):
        self.assertFalse(self.c.write_coil(100, True).isError())  # IN_4 -> OUT_4
        self.host.wait_for(lambda: self.c.read_discrete_inputs(200, 1).bits[0], "OUT_4")
        self.assertFalse(self.c.write_register(10, 999).isError())  # VALUE_IN_3 -> VALUE_OUT_3
        self.host.wait_for(lambda: self.c.read_input_registers(20, 2).registers == [500, 999], "PT in ms, VALUE_OUT_3")
        self.assertEqual(code_of(self.c.read_coils(0, 1)), ILLEGAL_DATA_ADDRESS, "the default map is not served")

    def test_readonly_and_unfitting_values_are_refused(self):
        self.assertEqual(code_of(self.c.write_coil(101, True)), ILLEGAL_DATA_ADDRESS)
        self.assertFalse(self.c.read_coils(100, 2).isError(), "a read-only coil reads")
        self.assertEqual(code_of(self.c.write_register(11, 300)), ILLEGAL_DATA_VALUE, "SINT takes -128..127")
        # Accepted; TIMER_MODE is the timer's own (internal), so it is written
        # once and the timer owns it again.
        self.assertEqual(code_of(self.c.write_register(11, 0xFF80)), None, "-128 as two's complement fits")


    def test_a_variable_the_program_writes_is_written_once_not_forced(self):
        # BLINK is the program's own output, toggled on every pulse: a write
        # sets it once, and the next pulse toggles it again (a force would
        # hold it).
        self.host.wait_for(lambda: not self.c.read_coils(102, 1).bits[0], "BLINK FALSE")
        self.assertFalse(self.c.write_coil(102, True).isError())
        self.host.wait_for(lambda: self.c.read_coils(102, 1).bits[0], "BLINK written TRUE")
        self.host.wait_for(lambda: not self.c.read_coils(102, 1).bits[0], "BLINK toggled by the program again")

    def test_wide_values_and_values_that_do_not_fit(self):
        self.host.wait_for(lambda: self.c.read_holding_registers(12, 2).registers == [500, 0],
                           "PT in ms as int32, low word first")
        cases = [
            ("half of a two-register value", lambda: self.c.read_holding_registers(13, 1), ILLEGAL_DATA_ADDRESS),
            ("a write of half a value", lambda: self.c.write_register(12, 1), ILLEGAL_DATA_ADDRESS),
            ("500 ms x 100000 does not fit int16", lambda: self.c.read_input_registers(22, 1), ILLEGAL_DATA_VALUE),
            ("30000 / 0.00001 s is beyond TIME", lambda: self.c.write_register(14, 30000), ILLEGAL_DATA_VALUE),
        ]
        for what, call, code in cases:
            with self.subTest(what):
                self.assertEqual(code_of(call()), code)
        self.assertEqual(self.c.read_holding_registers(14, 1).registers, [0], "ET stays a real TIME")


class ManyClients(unittest.TestCase):
    """32 clients at once, broken frames, vanishing and idle clients, and
    the connection limit: the server keeps serving and the PLC keeps its
    cycle."""

    def setUp(self):
        fd, self.stats = tempfile.mkstemp(prefix="malvik-modbus-stats-", suffix=".json")
        os.close(fd)
        self.host = Host("--stats", self.stats)

    def tearDown(self):
        out = self.host.stop()
        os.unlink(self.stats)
        self.assertEqual(self.host.rc, 0, out)

    def test_32_clients_for_three_seconds(self):
        idle = self.host.client()  # connected, silent throughout
        errors, counts = [], [0] * 32
        start = threading.Barrier(33)
        stop_at = [0.0]

        def worker(k):
            c = self.host.client()
            start.wait()
            try:
                n = 0
                while time.monotonic() < stop_at[0]:
                    if n % 3 == 0:
                        r = c.read_discrete_inputs(0, 7)
                    elif n % 3 == 1:
                        r = c.read_holding_registers(0, 6)
                    else:
                        r = c.write_register(3 + k % 3, k)  # VALUE_IN_4..6, read by nothing
                    if r.isError():
                        errors.append((k, n, r))
                        return
                    n += 1
                counts[k] = n
            finally:
                c.close()

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(32)]
        for t in threads:
            t.start()
        stop_at[0] = time.monotonic() + 3.0
        t0 = time.monotonic()
        start.wait()
        # While they run: the live view counts them.
        time.sleep(1.5)
        for t in threads:
            t.join(30)
        elapsed = time.monotonic() - t0
        self.assertEqual(errors, [])
        self.assertTrue(all(n > 10 for n in counts), counts)
        self.assertFalse(idle.read_coils(0, 5).isError(), "the idle client is still served")
        idle.close()
        out = self.host.stop()
        self.assertRegex(out, r"Modbus 3[2-3] clients", "the live view showed 32 clients at once")
        # (Exceptions only from the start-up probe, before the first sample.)
        m = re.search(r"malvik-host: Modbus 0 clients \((\d+) served, 0 refused, 0 dropped\), (\d+) requests", out)
        self.assertIsNotNone(m, out[-2000:])
        self.assertGreaterEqual(int(m.group(2)), sum(counts))
        # The PLC kept its cycle through the load: no overrun, no lost
        # expiry, about 50 cycles a second.
        with open(self.stats) as f:
            stats = json.load(f)
        self.assertTrue(stats["final"])
        self.assertEqual(stats["modbus"]["requests"], int(m.group(2)))
        self.assertEqual(stats["modbus"]["accepted"], int(m.group(1)))
        if stats["statistics"]:
            self.assertEqual(stats["overruns"], 0, stats)
            self.assertEqual(stats["cycles_lost"], 0, stats)
        rates = [float(x) for x in re.findall(r"([\d.]+) cycles/s", out)][2:]
        self.assertTrue(rates and min(rates) > 45, rates)

    def test_broken_frames_leave_the_server_serving(self):
        keeper = self.host.client()
        port = self.host.port
        read3 = struct.pack(">BHH", 3, 0, 3)
        cases = [
            ("short header, then silence", b"\x00\x01\x00", False),
            ("wrong protocol id", raw_request(1, read3, protocol=1), False),
            ("length beyond the frame", raw_request(1, read3, length=40), False),
            ("length short of the frame", raw_request(1, read3, length=3), False),
            ("length zero", raw_request(1, read3, length=0), False),
            ("oversized frame", raw_request(1, struct.pack(">BHHB", 16, 0, 125, 250) + bytes(250)), False),
            ("garbage", bytes(range(256)) * 2, False),
        ]
        for what, frame, _ in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(frame)
                    answer = recv_frame(s, timeout=5)
                    self.assertEqual(answer, b"", "no answer; the connection is closed")
                r = keeper.read_holding_registers(0, 3)
                self.assertFalse(r.isError(), what)
        # A client that vanishes in the middle of a request.
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(raw_request(1, read3)[:9])
            s.close()
        # One that resets the connection.
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(raw_request(1, read3)[:4])
        s.close()
        fresh = self.host.client()
        self.assertFalse(fresh.read_input_registers(0, 3).isError())
        self.assertFalse(keeper.write_coil(0, True).isError())
        fresh.close()
        keeper.close()
        out = self.host.stop()
        m = re.search(r"malvik-host: Modbus 0 clients \(\d+ served, 0 refused, (\d+) dropped\)", out)
        self.assertIsNotNone(m, out[-2000:])
        self.assertGreaterEqual(int(m.group(1)), len(cases))

    def test_connections_beyond_the_limit_are_refused_cleanly(self):
        socks = [socket.create_connection(("127.0.0.1", self.host.port)) for _ in range(70)]
        # The refused ones are closed at once; the others wait for requests.
        closed = set()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.1)
            for s in ready:
                try:
                    if s.recv(1) == b"":
                        closed.add(s)
                except ConnectionResetError:
                    closed.add(s)
        closed = len(closed)
        for s in socks:
            s.close()
        self.assertEqual(closed, 70 - 64)
        self.host.wait_for(self.host.answers, "a client after the crowd")
        out = self.host.stop()
        # The probe above may itself have been refused while the crowd was leaving.
        m = re.search(r"malvik-host: Modbus 0 clients \(\d+ served, (\d+) refused", out)
        self.assertIsNotNone(m, out[-2000:])
        self.assertGreaterEqual(int(m.group(1)), 6)


if __name__ == "__main__":
    HOST_BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
