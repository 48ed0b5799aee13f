#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/) from the protocol's byte
examples: the INIT frame and its ACK, the poll answer ABCD, and the meter's usual answers.
Rerun after changing an input format; the files are committed."""
import pathlib
import struct

STX, ETX, EOT, ENQ, ACK, NAK = 2, 3, 4, 5, 6, 21
ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def check(body: bytes) -> bytes:
    x = 0
    for b in body:
        x ^= b
    return bytes([x | 0x80])


def block(text: bytes, with_check: bool) -> bytes:
    body = text + bytes([ETX])
    return bytes([STX]) + body + (check(body) if with_check else b"")


def chunk(data: bytes) -> bytes:
    """A length byte (255: plus a second one) and the bytes, as fuzz::Input::chunk reads it."""
    n = len(data)
    assert n <= 510
    return (bytes([n]) if n < 255 else bytes([255, n - 255])) + data


def answer_seeds():
    abcd = bytes([STX]) + b"ABCD" + bytes([ETX, 0x87])  # the worked poll example
    assert abcd == block(b"ABCD", True)
    bad = block(b"ABCD", True)[:-1] + b"\x80"
    return {
        "abcd_checked": b"\x01" + chunk(abcd) + chunk(bytes([EOT])),
        "abcd_unchecked": b"\x00" + chunk(block(b"ABCD", False)) + chunk(bytes([EOT])),
        "nak_then_good": b"\x01" + chunk(bad) + chunk(abcd) + chunk(bytes([EOT])),
        "six_bad": b"\x01" + b"".join(chunk(bad) for _ in range(6)),
        "refused": b"\x01" + chunk(bytes([EOT])),
        "two_chars": b"\x01" + chunk(block(b"OK", True)) + chunk(bytes([EOT])),
        "one_char": b"\x01" + chunk(block(b"X", True)),
        "longest": b"\x01" + chunk(block(b"7" * 252 + b"\r\n", True)) + chunk(bytes([EOT])),
        "too_long": b"\x01" + chunk(block(b"9" * 300 + b"\r\n", True)) + chunk(bytes([EOT])),
        "silent": b"\x01",
        "nul_checked": b"\x01" + chunk(block(b"12.3\0OHM\r\n", True)) + chunk(bytes([EOT])),
        "nul_unchecked": b"\x00" + chunk(block(b"12.3\0OHM\r\n", False)) + chunk(bytes([EOT])),
        "endless": b"\x01" + chunk(bytes([STX]) + b"z" * 500) + chunk(b"z" * 500),
    }


def read_seeds():
    def read(check_on, *texts):
        return bytes([1 if check_on else 0]) + b"".join(chunk(t + b"\r\n") for t in texts)

    return {
        "marked_milli": read(True, b"16", b"0", b"1.5MOHM"),
        "marked_kilo": read(True, b"17", b"256", b"2.5KOHM"),
        "marked_ohm": read(False, b"16", b"0", b"150OHM"),
        "overload_marked": read(True, b"16", b"0", b"9.9E37OHM"),
        "overload": read(True, b"16", b"0", b"9.9E37"),
        "range_milli": read(True, b"16", b"0", b"0.01234", b"20MOHM"),
        "range_ohm": read(True, b"16", b"0", b"150", b"200OHM"),
        "nul_fetch": read(True, b"16", b"0", b"12.3\0OHM"),
        "micro_ohm": read(True, b"16", b"0", b"12.3UOHM"),
        "lower_case": read(False, b"16", b"0", b"12.3 mohm", b"20MOHM"),
        "below_double": read(True, b"16", b"0", b"-1e999"),
        "above_double_marked": read(True, b"16", b"0", b"1.8e308OHM"),
        "range_kilo": read(False, b"16", b"0", b"2000", b"2KOHM"),
        "range_unknown": read(True, b"16", b"0", b"150", b"200OHM "),
        "not_measuring": read(True, b"0"),
        "overrange": read(True, b"16", b"512"),
        "no_number": read(True, b"READY"),
    }


def api_seeds():
    def init(port, baud, timeout_tenths, check_on, group, device, reset):
        return (bytes([0, port & 0xFF, 1]) + struct.pack("<i", baud) + bytes([0, timeout_tenths])
                + bytes([check_on, group, device, reset, 0]))

    def reply(port, data):
        return bytes([5, 0, port - 1]) + chunk(data)

    def scpi(query, ident, text, flags=0):
        return bytes([3 if query else 2, ident, flags]) + struct.pack("<H", len(text)) + text

    def measure(which, ident):
        return bytes([4, which, ident, 0])

    init_frame = bytes.fromhex("04 31 31 32 32 73 72 02 49 4E 49 54 0A 03 93")
    assert init_frame[8:12] == b"INIT"
    answer = [reply(1, bytes([ACK])), reply(1, block(b"16\r\n", True)), reply(1, bytes([EOT]))]
    return {
        "open_reset": reply(1, bytes([ACK])) + init(1, 9600, 10, 1, 1, 2, 1),
        "open_start": init(1, 9600, 10, 1, 1, 2, 0) + reply(1, bytes([ACK])) + measure(0, 1),
        "open_query": init(1, 19200, 10, 1, 1, 2, 0) + b"".join(answer)
        + scpi(True, 1, b"STAT:OPER:COND?"),
        "same_buffer": init(2, 9600, 10, 0, 3, 4, 0) + reply(2, bytes([ACK]))
        + reply(2, block(b"X\r\n", False)) + scpi(True, 1, b"*IDN?", 1),
        "longest_message": init(1, 9600, 10, 1, 1, 2, 0) + reply(1, bytes([ACK]))
        + scpi(False, 1, b"A" * 244),
        "too_long_message": init(1, 9600, 10, 1, 1, 2, 0) + scpi(False, 1, b"A" * 245),
        "bad_arguments": init(9, 9600, 10, 1, 1, 2, 0) + init(1, 1199, 10, 1, 1, 2, 0)
        + init(1, 9600, 10, 2, 1, 2, 0) + init(1, 9600, 10, 1, 16, 2, 0),
        "open_close": init(1, 9600, 10, 1, 15, 15, 0) + bytes([1, 1]) + bytes([1, 1]),
        "port_fails": bytes([5, 2, 0, 4]) + init(1, 9600, 10, 1, 1, 2, 0),
        "read": init(1, 9600, 10, 1, 1, 2, 0) + b"".join(answer) + measure(2, 1),
    }


def reading_seeds():
    """One answer text each, without its line end."""
    texts = {
        "condition": b"16", "signed": b"+512", "milli": b"1.5MOHM", "kilo": b"2.5KOHM",
        "ohm": b"150OHM", "blank_mark": b"-0.25 MOHM", "exponent": b"1.25E-3MOHM",
        "overload": b"9.9E37", "huge": b"1E999", "range": b"200KOHM", "point": b".5",
        "nan": b"nan", "below_double": b"-1e999", "above_double_marked": b"1e999OHM",
        "double_max_marked": b"1.8e308OHM", "micro": b"12.3UOHM", "giga": b"12.3 GOHM",
        "lower_case": b"12.3 mohm", "mixed_case": b"12.3 kOhm", "nul": b"12.3\0OHM",
    }
    return texts


def network_seeds():
    """A flags byte (bit 0: COM Port option; bits 1..7: first piece size), a device name, NUL,
    and the bytes a Telnet server sends."""
    IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
    BINARY, SGA, COMPORT = 0, 3, 44

    def comport_answer(code, value):
        return bytes([IAC, SB, COMPORT, code + 100]) + value.replace(b"\xff", b"\xff\xff") + \
            bytes([IAC, SE])

    agree = bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA,
                   IAC, DO, COMPORT])
    settings = (comport_answer(1, struct.pack(">I", 9600)) + comport_answer(2, b"\x08") +
                comport_answer(3, b"\x01") + comport_answer(4, b"\x01") +
                comport_answer(5, b"\x01"))
    purge = comport_answer(12, b"\x01")

    def seed(flags, name, stream=b""):
        return bytes([flags]) + name + b"\0" + stream

    return {
        "raw": seed(0, b"tcp://127.0.0.1:2000"),
        "upper_scheme": seed(0, b"TCP://host:2000"),
        "mixed_scheme": seed(1, b"Rfc2217://[::1]:7", agree + settings),
        "zone": seed(1, b"rfc2217://[fe80::1%lo]:4001", agree),
        "long_name": seed(0, b"x" * 600),
        "long_host": seed(0, b"tcp://" + b"a" * 300 + b":1"),
        "port_out_of_range": seed(0, b"tcp://host:65536"),
        "leading_zeros": seed(0, b"tcp://host:00080"),
        "negotiation": seed(1 | (3 << 1), b"rfc2217://localhost:4001", agree + settings),
        "refused_comport": seed(1, b"rfc2217://h:1",
                                bytes([IAC, DONT, COMPORT, IAC, WONT, BINARY, IAC, DONT, BINARY])),
        "late_purge": seed(1 | (5 << 1), b"rfc2217://h:1", agree + b"stale" + purge + b"k" + purge),
        "escaped_data": seed(0, b"tcp://h:1", b"a\xff\xffb\r\0c\r\nd"),
        "unterminated_sub": seed(1, b"rfc2217://h:1",
                                 agree + bytes([IAC, SB, COMPORT, 101]) + b"\x00" * 80 +
                                 bytes([IAC, WILL, 1])),
        "option_flood": seed(2, b"tcp://h:1", bytes([IAC, DO, 24, IAC, WILL, 31]) * 400),
        "signature": seed(1, b"rfc2217://h:1", agree + bytes([IAC, SB, COMPORT, 100, IAC, SE])),
    }


def stored_seeds():
    """One stored message each, as the collector writes it, and the refusals near it."""
    def stored(counts, missing, readings, run="0123456789abcdef0123456789abcdef"):
        return (f'{{"run":"{run}",{counts},"missing":{missing},"readings":{readings},'
                f'"time":"2026-12-30T07:46:31.168Z"}}').encode()
    cut = "[" + ",".join(f"[{10 * i + 5},{10 * i + 6}]" for i in range(64)) + "]"
    return {
        "none_yet": stored('"stored":0,"through":0', "[]", 0),
        "complete": stored('"stored":40,"through":40', "[]", 40),
        "open_gaps": stored('"stored":5,"through":1', "[[2,3],[7,7]]", 0),
        "ended_gaps": stored('"stored":7,"through":1', "[[2,3],[7,7]]", 10),
        "cut_list": stored('"stored":600,"through":4', cut, 0),
        "too_many": stored('"stored":500,"through":1', cut[:-1] + ",[900,900]]", 0),
        "overlapping": stored('"stored":5,"through":1', "[[2,5],[5,7]]", 0),
        "beyond_count": stored('"stored":5,"through":1', "[[2,3],[7,9]]", 8),
        # A fuzzing find: ranges beyond the highest seq the counts allow were taken.
        "beyond_seen": stored('"stored":5,"through":1', "[[2,3],[900,900]]", 0),
        "spaced": stored('"stored":2,"through":2', " [ [ 3 , 4 ] , [5,6] ] ", 6),
        "largest": stored('"stored":9007199254740992,"through":9007199254740992', "[]", 0),
        "escaped_run": stored('"stored":0,"through":0', "[]", 0, run="r\\u00e9\\\"1"),
        "not_a_list": stored('"stored":1,"through":1', "null", 0),
    }


def collector_seeds():
    """A topic, NUL, and the payload, as the collector takes them: messages that measure
    --publish sent (a run's start and end, a good and a failed reading), and the hostile ones
    it must leave out."""
    run = (b'{"run":"aba38dad2940aa9e656f0f3db633e524","station":"st-a","meter":"simulated",'
           b'"group":0,"address":0,"tool":"tavrin 1.8.0","start":"2026-12-30T13:54:26.399+00:00",'
           b'"where":"the simulated meter on /dev/pts/0","line":"time-out 1 s, group address 0, '
           b'device address 0, 9600 baud, block check on","limits":"10m:20m","source":"simulated",')
    reading = (b'{"station":"st-a","meter":"simulated","group":0,"address":0,'
               b'"run":"aba38dad2940aa9e656f0f3db633e524","seq":1,'
               b'"time":"2026-12-30T13:54:26.401Z","value":12.345,"unit":"mOHM","status":0,'
               b'"status_name":"TAVRIN_OK","verdict":"PASS","source":"simulated"}')
    failed = (b'{"station":"st-c","meter":"open-meter","group":0,"address":0,'
              b'"run":"c533b7e553febec2647701b5e7359fc5","seq":1,'
              b'"time":"2026-12-30T13:54:26.920Z","value":null,"unit":null,"status":303,'
              b'"status_name":"TAVRIN_ERR_OVERRANGE","verdict":null,"source":"meter"}')
    a_run, a_reading = b"plant/line3/st-a/simulated/run", b"plant/line3/st-a/simulated/reading"

    def seed(topic, payload):
        return topic + b"\0" + payload

    return {
        "run_start": seed(a_run, run + b'"end":null,"ended":null}'),
        "run_end": seed(a_run, run + b'"end":"2026-12-30T13:54:26.403+00:00","ended":"complete",'
                                      b'"readings":2}'),
        "run_cleared": seed(a_run, b""),
        # A finding: an end without its time did not survive being written again.
        "ended_without_end": seed(a_run, run + b'"e2nd":"2026-12-30T13:54:26.403+00:00",'
                                               b'"ended":"complete","readings":2}'),
        "reading": seed(a_reading, reading),
        # A finding: a unit without its value did not survive being written again.
        "unit_without_value": seed(a_reading, reading.replace(b'"value":12.345', b'"val\xb9ue":1')
                                   .replace(b'"status":0', b'"status":5')),
        "reading_alone": reading,
        "failed_reading": seed(b"plant/line3/st-c/open-meter/reading", failed),
        "empty_station_run": seed(b"plant/line3/evil/m/run",
                                  run.replace(b'"station":"st-a","meter":"simulated"',
                                              b'"station":"","meter":"m"') + b'"end":null}'),
        "another_topic": seed(b"plant/line3/evil/simulated/reading", reading),
        "empty_level": seed(b"plant/line3//simulated/reading",
                            reading.replace(b'"station":"st-a"', b'"station":""')),
        "empty_time": seed(a_reading, reading.replace(b'"time":"2026-12-30T13:54:26.401Z"',
                                                      b'"time":""')),
        "forged_row": seed(a_reading, reading.replace(
            b'.401Z"', b'.401Z\\nst-forged,m,0,0,x,1,t,0.001,OHM,0,meter,PASS"')),
        "csv_fields": seed(b"plant/line3/a,b,c/simulated/reading", reading.replace(
            b'"station":"st-a"', b'"station":"a,b,c"').replace(b'"mOHM"', b'"=cmd|calc!A1"')),
        "escapes": seed(a_reading, b'{"station":"\\u001b]0;x\\u0007","u":"\\u00e9\\u20ac\\/",'
                                   b'"n":-1.5e2,"b":true}'),
        "long_name": seed(b"plant/line3/" + b"s" * 200 + b"/m/reading",
                          reading.replace(b'"station":"st-a"', b'"station":"' + b"s" * 200 + b'"')),
        "not_json": seed(a_reading, b"oops\ntavrin: collected 9999 readings\x1b[2J"),
        "raw_bytes": seed(a_reading, reading.replace(b'"mOHM"', b'"m\xc2\x9b\xffOHM"')),
    }


def recording_seeds():
    magic = b"# tavrin-trace 1\n"
    header = (magic + b"# driver: tavrin 1.8.0\n# line: 9600 baud, 8N1, block check on, time-out "
              b"1 s, group address 0, device address 0\n# meter: the simulated meter on /dev/pts/4\n")

    def event(ms, arrow, data, comment=b""):
        hexes = b" ".join(b"%02X" % byte for byte in data)
        return b"%10.3f %s %s  # %s\n" % (ms, arrow, hexes, comment)

    idn = bytes([EOT]) + b"0000sr" + block(b"*IDN?\n", True)
    answer = block(b"TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8\r\n", True)
    exchange = (event(0.8, b">>", idn, b"<EOT>0000sr<STX>*IDN?<LF><ETX>") +
                event(0.9, b"<<", bytes([ACK])) + event(1.0, b">>", bytes([EOT]) + b"0000po" +
                                                           bytes([ENQ])) +
                event(1.2, b"<<", answer) + event(1.3, b">>", bytes([ACK])) +
                event(1.4, b"<<", bytes([EOT])))
    burst = bytes(0xF0 | (i % 16) for i in range(1024))
    return {
        "identity_exchange": header + exchange + b"# identity: TAVRIN,SIMULATED\n"
                             b"# source: simulated\n# end: 0 readings\n",
        # Written again by the recorder, the burst's line has 8,209 characters.
        "burst": header + event(0.5, b">>", idn) + event(3.5, b"<<", burst),
        "burst_as_recorded": header + event(0.5, b">>", idn) + event(3.5, b"<<", burst,
                                                                      b"<xF0>" * 1024),
        "discarded": magic + event(1, b">>", b"1") + event(2, b"<<", b"67") + event(3, b"--", b"7"),
        "crlf": magic.replace(b"\n", b"\r\n") + b"  1.0 >> 04\r\n  2.0 << 06\r\n",
        "nul": magic + b"  1.0 >> 04\n  2.0 << 0\x006\n",
        "other_version": b"# tavrin-trace 12\n  1.0 >> 04\n",
        "time_goes_back": magic + b"  5.0 >> 04\n  4.5 << 06\n",
        "cut_last_line": header + exchange[:-7],
        "long_comment": magic + b"  1.0 >> 04  # " + b"x" * 9000 + b"\n",
        "long_line": magic + b"  1.0 >> " + b"04 " * 2500 + b"\n",
        "many_digits": magic + b"  12345678901234567 >> 04\n",
        "no_bytes": magic + b"  1.0 <<   # nothing\n",
    }


def main():
    for target, seeds in (("answer", answer_seeds()), ("meas_read", read_seeds()),
                          ("api", api_seeds()), ("reading", reading_seeds()),
                          ("network", network_seeds()), ("recording", recording_seeds()),
                          ("collector", collector_seeds()), ("stored", stored_seeds())):
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
