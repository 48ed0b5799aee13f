"""Loading either library: the package against stand-ins for the driver, built here as small
shared libraries. One has the seven functions and nothing else, as tavrin.dll exports them; its
tavrin_init notes what TAVRIN_COM<port> held when it ran, which is all a DLL can see of a device
name. Others lack a function, or add tavrin_serial_set_device as libtavrin.so does."""

from __future__ import annotations

import ctypes
import shutil
import subprocess
from pathlib import Path

import pytest

import tavrin
from tavrin import _library

STAND_IN = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char device[600];
static char named[600];

/* What TAVRIN_COM<port> held at the last tavrin_init, "-" when it was not set. */
const char* stand_in_device(void) { return device; }
/* What tavrin_serial_set_device named last, "-" for NULL. */
const char* stand_in_named(void) { return named; }

int tavrin_init(int port, int baud, double timeout, int check, int group, int address,
                int reset, int* id) {
    char variable[32];
    const char* value;
    (void)baud; (void)timeout; (void)check; (void)group; (void)address; (void)reset;
    snprintf(variable, sizeof variable, "TAVRIN_COM%d", port);
    value = getenv(variable);
    snprintf(device, sizeof device, "%s", value ? value : "-");
    *id = 1;
    return 0;
}
int tavrin_close(int id) { (void)id; return 0; }
int tavrin_send_scpi(int id, char* message) { (void)id; (void)message; return 0; }
int tavrin_receive_scpi(int id, char* message, char* answer) {
    (void)id; (void)message; strcpy(answer, "STAND-IN"); return 0;
}
int tavrin_meas_start(int id) { (void)id; return 0; }
#ifndef WITHOUT_MEAS_READ
int tavrin_meas_read(int id, double* value, char* unit) {
    (void)id; *value = 1.5; strcpy(unit, "OHM"); return 0;
}
#endif
int tavrin_meas_stop(int id) { (void)id; return 0; }
#ifdef WITH_SET_DEVICE
int tavrin_serial_set_device(int port, const char* path) {
    (void)port; snprintf(named, sizeof named, "%s", path ? path : "-"); return 0;
}
#endif
"""


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """Builds a stand-in with the given preprocessor flags; returns its path."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler for the stand-in library")
    folder = tmp_path_factory.mktemp("stand-ins")
    source = folder / "stand_in.c"
    source.write_text(STAND_IN)

    def stand_in(name: str, *flags: str) -> Path:
        target = folder / name / "libtavrin.so"
        target.parent.mkdir(exist_ok=True)
        subprocess.run([compiler, "-shared", "-fPIC", "-Wall", "-Werror", *flags, "-o",
                        str(target), str(source)], check=True)
        return target

    return stand_in


@pytest.fixture
def use(monkeypatch):
    """Makes the package use the library at a path, loaded the way ``platform`` loads it."""

    def use_library(path: Path, platform: str = "linux") -> ctypes.CDLL:
        monkeypatch.setenv(_library.ENV_VARIABLE, str(path))
        lib = _library.load(platform)
        monkeypatch.setattr(_library, "_library", lib)
        return lib

    return use_library


def device_seen(lib: ctypes.CDLL) -> str:
    lib.stand_in_device.restype = ctypes.c_char_p
    return lib.stand_in_device().decode()


@pytest.fixture
def windows(monkeypatch, build, tmp_path):
    """The seven-function stand-in as tavrin.dll in a folder, with a WinDLL that notes what it
    loads: the Windows path of the loader, on this machine."""
    dll = tmp_path / "tavrin.dll"
    shutil.copyfile(build("seven"), dll)
    loaded = []

    class WinDLL(ctypes.CDLL):
        def __init__(self, name, *args, **kwargs):
            loaded.append(name)
            super().__init__(name, *args, **kwargs)

    monkeypatch.setattr(ctypes, "WinDLL", WinDLL, raising=False)
    return tmp_path, loaded


def test_a_library_without_one_of_the_seven_functions_is_refused_by_name(build, monkeypatch):
    monkeypatch.setenv(_library.ENV_VARIABLE, str(build("no-read", "-DWITHOUT_MEAS_READ")))
    with pytest.raises(tavrin.LibraryNotFoundError, match=r"lacks tavrin_meas_read$"):
        _library.load("linux")


def test_the_windows_loader_takes_tavrin_dll_from_the_folder_named(windows, use):
    folder, loaded = windows
    lib = use(folder, "win32")
    assert loaded == [str(folder / "tavrin.dll")]
    assert not hasattr(lib, "tavrin_serial_set_device")
    with tavrin.Meter(port=1) as meter:
        assert meter.query("*IDN?") == "STAND-IN"
        meter.start()
        assert str(meter.measure()) == "1.5 OHM"
    # The DLL cannot say what a port opens; the package works it out as the DLL does.
    assert tavrin.port_names()[7] == tavrin.PortName(8, r"\\.\COM8", "default")


def test_without_set_device_a_device_reaches_the_driver_through_tavrin_com(
        windows, use, monkeypatch):
    folder, _ = windows
    lib = use(folder, "win32")
    monkeypatch.setenv("TAVRIN_COM1", "COM-before")
    with tavrin.Meter(device="tcp://192.0.2.7:4001") as meter:
        assert device_seen(lib) == "tcp://192.0.2.7:4001"
        assert meter.id == 1
        port = meter._port
        assert tavrin.port_names()[port - 1].source == "open meter"
    # Closed: the variable holds again what the user had put there.
    assert _library.os.environ[f"TAVRIN_COM{port}"] == "COM-before"
    with tavrin.Meter(port=port):
        assert device_seen(lib) == "COM-before"


def test_a_device_named_through_the_environment_is_removed_again(windows, use):
    folder, _ = windows
    lib = use(folder, "win32")
    with tavrin.Meter(device="/dev/ttyUSB7") as meter:
        port = meter._port
        assert device_seen(lib) == "/dev/ttyUSB7"
    assert f"TAVRIN_COM{port}" not in _library.os.environ
    with tavrin.Meter(port=port):
        assert device_seen(lib) == "-"


def test_names_the_driver_cannot_hold_fail_the_same_way_without_set_device(windows, use):
    folder, _ = windows
    use(folder, "win32")
    assert _library.name_device(9, "/dev/ttyS0") == _library.SERIAL_UNKNOWN_PORT
    assert _library.name_device(1, "x" * 512) == _library.SERIAL_BAD_NAME
    with pytest.raises(tavrin.PortError) as raised:
        tavrin.Meter(device="x" * 600).open()
    assert raised.value.code == _library.SERIAL_BAD_NAME
    assert "TAVRIN_COM1" not in _library.os.environ


def test_a_library_that_names_devices_but_cannot_say_which_raises_missing_function(
        build, use):
    use(build("early", "-DWITH_SET_DEVICE"))
    with pytest.raises(tavrin.MissingFunctionError, match="no tavrin_serial_device_name"):
        tavrin.port_names()


def test_with_set_device_the_environment_is_left_alone(build, use, monkeypatch):
    lib = use(build("linux", "-DWITH_SET_DEVICE"))
    lib.stand_in_named.restype = ctypes.c_char_p
    monkeypatch.setenv("TAVRIN_COM1", "COM-before")
    with tavrin.Meter(device="/dev/ttyUSB7"):
        assert lib.stand_in_named() == b"/dev/ttyUSB7"
        assert device_seen(lib) == "COM-before"
    assert lib.stand_in_named() == b"-"
