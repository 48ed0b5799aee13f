"""The wire kept and replayed from Python: replay:// recordings, Meter.reopen() after the port
failed, and tavrin.ports() on made-up sysfs trees."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import tavrin
from conftest import REPO, TIMEOUT

GOLDEN = REPO / "tests" / "golden"


def replay_meter(path: Path, **settings) -> tavrin.Meter:
    settings.setdefault("timeout", TIMEOUT)
    return tavrin.Meter(device=f"replay://{path}", group=0, address=0, **settings)


def test_a_recording_replays_its_answer():
    with replay_meter(GOLDEN / "query.trace") as meter:
        assert meter.query("*IDN?").startswith("TAVRIN,")


def test_a_planted_byte_names_its_offset_and_both_bytes(tmp_path):
    text = (GOLDEN / "query.trace").read_text()
    frame = ">> 04 30 30 30 30 73 72 02 2A 49"
    assert frame in text
    planted = tmp_path / "planted.trace"
    planted.write_text(text.replace(frame, frame[:-2] + "4A", 1))
    with replay_meter(planted) as meter:
        with pytest.raises(tavrin.PortError) as caught:
            meter.query("*IDN?")
    assert caught.value.code == 230
    assert caught.value.detail == (
        "TAVRIN_SERIAL_REPLAY_MISMATCH: host byte 9 (recording line 6): the driver sent 49, "
        "the recording has 4A")


def test_an_open_that_the_recording_refuses_says_why(tmp_path):
    other_rate = tmp_path / "other.trace"
    other_rate.write_text("# tavrin-trace 1\n# line: 19200 baud, 8N1\n")
    with pytest.raises(tavrin.PortError) as caught:
        replay_meter(other_rate).open()
    assert caught.value.code == -107
    assert "made at 19200 baud; the port opens at 9600" in str(caught.value)


def test_reopen_restores_every_setting_and_the_measurement(simulator, tmp_path):
    link = str(tmp_path / "meter")
    line = ("-a", "3:4", "--no-block-check", "-r", "2.5", "--link", link)
    first = simulator(*line)
    meter = tavrin.Meter(device=link, port=5, baud=19200, timeout=TIMEOUT, block_check=False,
                         group=3, address=4)
    with meter:
        meter.start()
        assert str(meter.measure()) == "2.5 OHM"
        first.stop()
        with pytest.raises(tavrin.PortError):
            meter.measure()
        with pytest.raises(tavrin.PortError) as caught:
            meter.reopen()  # nothing to open yet
        assert caught.value.code == -103 and not meter.is_open
        simulator(*line)
        meter.reopen()
        # The new simulator measures only once INIT comes again: the start was restored.
        assert meter.is_open and meter.measuring and meter._port == 5
        assert str(meter.measure()) == "2.5 OHM"


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


def usb_tree(root: Path):
    """An FTDI adapter with a by-id name and a latency timer of 16 ms."""
    sys_root, dev_root = root / "sys", root / "dev"
    usb = sys_root / "devices" / "pci0" / "usb1" / "1-2"
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                        ("product", "FT232R USB UART"), ("serial", "A9XK3QZ1")):
        write(usb / name, value)
    port_dir = usb / "1-2:1.0" / "ttyUSB0"
    write(port_dir / "latency_timer", "16")
    driver = sys_root / "bus" / "usb-serial" / "drivers" / "ftdi_sio"
    driver.mkdir(parents=True)
    (port_dir / "driver").symlink_to(driver)
    (sys_root / "bus" / "usb-serial" / "devices").mkdir(parents=True)
    (sys_root / "bus" / "usb-serial" / "devices" / "ttyUSB0").symlink_to(port_dir)
    tty = sys_root / "class" / "tty" / "ttyUSB0"
    tty.mkdir(parents=True)
    (tty / "device").symlink_to(port_dir)
    write(dev_root / "ttyUSB0", "")
    by_id = dev_root / "serial" / "by-id"
    by_id.mkdir(parents=True)
    (by_id / "usb-FTDI_FT232R_A9XK3QZ1-if00-port0").symlink_to("../../ttyUSB0")
    return sys_root, dev_root


def uart_tree(root: Path):
    """One plain UART on the platform bus; no USB, no by-id folder."""
    sys_root, dev_root = root / "sys", root / "dev"
    platform = sys_root / "devices" / "platform" / "serial8250"
    tty_dir = platform / "tty" / "ttyS0"
    write(tty_dir / "type", "4")
    write(platform / "tty" / "ttyS1" / "type", "0")  # registered, no UART behind it
    driver = sys_root / "bus" / "platform" / "drivers" / "serial8250"
    driver.mkdir(parents=True)
    (platform / "driver").symlink_to(driver)
    (tty_dir / "device").symlink_to(platform)
    (sys_root / "class" / "tty").mkdir(parents=True)
    for name in ("ttyS0", "ttyS1"):
        (sys_root / "class" / "tty" / name).symlink_to(platform / "tty" / name)
    write(dev_root / "ttyS0", "")
    return sys_root, dev_root


def test_ports_on_a_usb_adapter(tmp_path):
    sys_root, dev_root = usb_tree(tmp_path)
    latency = sys_root / "bus" / "usb-serial" / "devices" / "ttyUSB0" / "latency_timer"
    assert tavrin.ports(str(sys_root), str(dev_root)) == [tavrin.SerialPort(
        path=str(dev_root / "ttyUSB0"),
        description="USB 0403:6001, FTDI, FT232R USB UART, serial A9XK3QZ1",
        by_id=(str(dev_root / "serial" / "by-id" / "usb-FTDI_FT232R_A9XK3QZ1-if00-port0"),),
        usb={"idVendor": "0403", "idProduct": "6001", "manufacturer": "FTDI",
             "product": "FT232R USB UART", "serial": "A9XK3QZ1"},
        driver="ftdi_sio", latency_timer_ms=16, latency_timer_path=str(latency))]
    port = tavrin.ports(str(sys_root), str(dev_root))[0]
    assert port.usb_id == "0403:6001"
    assert port.latency_warning.endswith(f"echo 1 | sudo tee {latency}")


def test_ports_on_a_plain_uart(tmp_path):
    sys_root, dev_root = uart_tree(tmp_path)
    [port] = tavrin.ports(str(sys_root), str(dev_root))
    assert port == tavrin.SerialPort(path=str(dev_root / "ttyS0"), description="UART 16550A",
                                     driver="serial8250")
    assert port.usb_id is None and port.latency_warning is None


def cut_after_the_acknowledgement(tmp_path: Path) -> Path:
    """The query recording up to the meter's ACK of the query frame: the poll is not in it."""
    lines = (GOLDEN / "query.trace").read_text().splitlines(keepends=True)
    path = tmp_path / "cut.trace"
    path.write_text("".join(lines[:7]))
    return path


def a_fifo(tmp_path: Path) -> Path:
    path = tmp_path / "fifo.trace"
    os.mkfifo(path)
    return path


# What a replay that cannot go on raises, with the serial layer's code and its particulars.
REPLAY_ENDS = {
    "a recording cut short": (cut_after_the_acknowledgement, 230, -116,
                              "TAVRIN_SERIAL_REPLAY_END: host byte 16: the driver sent 04 after "
                              "its last event (line 7)"),
    "a FIFO, refused at once": (a_fifo, -106, -106,
                                "TAVRIN_SERIAL_NOT_A_TTY: the recording is a FIFO: a recording is "
                                "read from a regular file"),
}


@pytest.mark.parametrize("case", REPLAY_ENDS, ids=list(REPLAY_ENDS))
def test_a_replay_that_cannot_go_on_says_why(case, tmp_path):
    make, code, serial_code, detail = REPLAY_ENDS[case]
    meter = replay_meter(make(tmp_path))
    with pytest.raises(tavrin.PortError) as caught:
        with meter:
            meter.query("*IDN?")
    assert (caught.value.code, caught.value.serial_code) == (code, serial_code)
    assert caught.value.detail == detail
