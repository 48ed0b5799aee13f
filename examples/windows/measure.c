/* Measures with tavrin.dll: opens the meter, asks who it is, switches on auto-ranging, reads the
 * resistance three times and closes the meter again, through all seven functions of tavrin.h.
 * It links the import library, so Windows loads tavrin.dll when the program starts.
 *
 *   measure [PORT [DEVICE]]
 *
 * PORT is 1..8 (default 1: COM1). DEVICE, when given, is what PORT opens instead of COM<PORT>,
 * for example tcp://192.0.2.7:4001 for a meter behind a serial device server: the program names
 * it in TAVRIN_COM<PORT> for itself, which the driver reads each time a port opens.
 *
 * Built from the SDK's folder (examples/build-mingw.sh and build-msvc.bat do this), with MinGW:
 *   i686-w64-mingw32-gcc -Wall -Wextra -Werror -Iinclude -o examples/measure.exe \
 *       examples/measure.c -Llib -ltavrin
 * with Microsoft C, in an x86 (32-bit) developer command prompt:
 *   cl /W4 /WX /Iinclude /Feexamples\measure.exe examples\measure.c lib\tavrin.lib
 * Then put bin\tavrin.dll beside measure.exe (or on PATH).
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "tavrin.h"

/* The driver's sentence for a status code. */
static const char* message(int code) {
    switch (code) {
#define TAVRIN_MESSAGE(number, name, text) \
    case number:                           \
        return text;
#include "tavrin_messages.def"
#undef TAVRIN_MESSAGE
    }
    return "Unknown status code.";
}

/* Prints what a call returned; non-zero when it failed. */
static int failed(const char* call, int status) {
    if (status == TAVRIN_OK) {
        printf("%s: 0\n", call);
        return 0;
    }
    printf("%s: %d %s\n", call, status, message(status));
    return 1;
}

/* Everything between opening and closing: 0 when each call succeeded. */
static int measure(int id) {
    char idn[MAX_BYTE] = "*IDN?";
    char auto_range[] = "SENS:RES:RANG:AUTO ON";
    int reading;

    /* The query and its answer may share one buffer. */
    if (failed("tavrin_receive_scpi *IDN?", tavrin_receive_scpi(id, idn, idn))) return 1;
    printf("meter: %s\n", idn);
    if (failed("tavrin_send_scpi", tavrin_send_scpi(id, auto_range))) return 1;
    if (failed("tavrin_meas_start", tavrin_meas_start(id))) return 1;
    for (reading = 1; reading <= 3; ++reading) {
        double value = 0.0;
        char unit[MAX_BYTE] = "";
        const int status = tavrin_meas_read(id, &value, unit);
        if (status == TAVRIN_OK) {
            printf("reading %d: %.6g %s\n", reading, value, unit);
        } else if (status == TAVRIN_ERR_OVERRANGE) {
            printf("reading %d: overrange\n", reading);
        } else {
            failed("tavrin_meas_read", status);
            tavrin_meas_stop(id);
            return 1;
        }
    }
    return failed("tavrin_meas_stop", tavrin_meas_stop(id));
}

int main(int argc, char** argv) {
    int port = 1;
    int id = 0;
    int status;

    if (argc > 1) port = atoi(argv[1]);
    if (argc > 2) {
        char variable[16];
        snprintf(variable, sizeof variable, "TAVRIN_COM%d", port);
        if (!SetEnvironmentVariableA(variable, argv[2])) {
            printf("cannot set %s\n", variable);
            return 1;
        }
        printf("%s=%s\n", variable, argv[2]);
    }

    /* COM<port>, 9600 baud, 2 s time-out, block check on, group 0, address 0, reset the meter */
    if (failed("tavrin_init", tavrin_init(port, 9600, 2.0, 1, 0, 0, 1, &id))) return 1;
    printf("instrument %d on port %d\n", id, port);
    status = measure(id);
    if (failed("tavrin_close", tavrin_close(id))) status = 1;
    return status;
}
