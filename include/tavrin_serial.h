/**
 * @file tavrin_serial.h
 * @brief The serial ports of the driver: what each port number opens, and a trace of its bytes.
 *
 * Port n (TAVRIN_SERIAL_FIRST_PORT..TAVRIN_SERIAL_LAST_PORT) opens, in this order: the device set
 * with tavrin_serial_set_device(), else the one named by the environment variable TAVRIN_COM<n>,
 * else the platform's default (`/dev/ttyS<n-1>` on Linux, `\\.\COM<n>` on Windows).
 *
 * The functions of this header belong to the Linux library (libtavrin.so); tavrin.dll exports
 * only the seven functions of tavrin.h, and its hosts name a port's device through
 * `TAVRIN_COM<n>`, as tavrin.h describes. So on Windows this header declares the constants and
 * types only, none of the functions (the compiler finds no declaration, instead of the program
 * failing to load). Defining TAVRIN_STATIC declares them for a program that links the driver's
 * static library, which has them everywhere.
 */
#ifndef TAVRIN_SERIAL_H
#define TAVRIN_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @name Port numbers
 *  The numbers a port may have: tavrin_init() takes them as its COMPort. */
/** @{ */
enum {
    TAVRIN_SERIAL_FIRST_PORT = 1, /**< the lowest port number (COM1) */
    TAVRIN_SERIAL_LAST_PORT = 8   /**< the highest port number (COM8) */
};
/** @} */

/** Bytes that always hold the text of tavrin_serial_last_detail(), its NUL included. */
enum { TAVRIN_SERIAL_DETAIL_SIZE = 256 };

/** The way a traced chunk of bytes went. */
typedef enum tavrin_trace_direction {
    TAVRIN_TRACE_OUT = 0,    /**< written to the port */
    TAVRIN_TRACE_IN = 1,     /**< received from the port */
    TAVRIN_TRACE_DISCARD = 2 /**< received earlier and thrown away unread (an input flush) */
} tavrin_trace_direction;

/**
 * Sees one chunk of bytes of a port.
 * @param context    the pointer given to tavrin_serial_set_trace()
 * @param port       the port number
 * @param direction  written, received or discarded
 * @param bytes      @p count bytes, valid only during the call
 * @param count      1 or more
 * @param time_ns    when it happened, in nanoseconds of the monotonic clock
 *                   (CLOCK_MONOTONIC on Linux, the clock of C++'s std::chrono::steady_clock)
 */
typedef void(TAVRIN_CALL* tavrin_trace_callback)(void* context, int port,
                                                 tavrin_trace_direction direction,
                                                 const unsigned char* bytes, size_t count,
                                                 int64_t time_ns);

#if !defined(_WIN32) || defined(TAVRIN_STATIC)

/**
 * Names the device that port @p port opens from its next open on.
 * @param port  TAVRIN_SERIAL_FIRST_PORT..TAVRIN_SERIAL_LAST_PORT
 * @param path  a device path (or a network name where supported); NULL or "" restores the default
 * @return 0, TAVRIN_SERIAL_UNKNOWN_PORT, or TAVRIN_SERIAL_BAD_NAME when the name is too long
 */
TAVRIN_API int TAVRIN_CALL tavrin_serial_set_device(int port, const char* path);

/**
 * Writes the name of the device that port @p port opens now (see the order above) into
 * @p name, like snprintf: at most @p size bytes including the terminating NUL, so a name that
 * does not fit is cut short but always terminated.
 * @param port  TAVRIN_SERIAL_FIRST_PORT..TAVRIN_SERIAL_LAST_PORT
 * @param name  receives the name; may be NULL when @p size is 0
 * @param size  bytes available at @p name, 0 or more
 * @return the length of the whole name without its NUL (the name was cut short when this is
 *         @p size or more); TAVRIN_SERIAL_UNKNOWN_PORT for a port outside the range;
 *         TAVRIN_SERIAL_BAD_NAME when TAVRIN_COM<n> names the port's device with a name too
 *         long to open (512 characters or more; the port then fails to open with that code);
 *         TAVRIN_ERR_ARG2 when @p name is NULL and @p size is not 0; TAVRIN_ERR_ARG3 when
 *         @p size is negative. Nothing is written on failure.
 */
TAVRIN_API int TAVRIN_CALL tavrin_serial_device_name(int port, char* name, int size);

/**
 * The serial layer's last result, with the particulars its transport gave for a failure: for a
 * replay:// port, the offset and both bytes of a mismatch, or the line of a recording it could not
 * read. Read it right after the driver call that failed: the next serial operation replaces it.
 * @param text  receives the particulars ("" when there are none), like snprintf; may be NULL
 * @param size  bytes available at @p text; 0 or less writes nothing
 * @return the serial layer's last code: 0 after success, else a TAVRIN_SERIAL_* code (the driver
 *         reports a failed write or read as 230 or 231, this says why)
 */
TAVRIN_API int TAVRIN_CALL tavrin_serial_last_detail(char* text, int size);

/**
 * Sends every byte the driver writes, receives or discards, on every port, to @p callback,
 * from inside the driver's own call. The driver itself never logs: the trace is off until a
 * callback is set. The callback must not call into the driver.
 * @param callback  the receiver, or NULL to turn the trace off
 * @param context   handed to every call of @p callback
 */
TAVRIN_API void TAVRIN_CALL tavrin_serial_set_trace(tavrin_trace_callback callback, void* context);

#endif

#ifdef __cplusplus
}
#endif

#endif
