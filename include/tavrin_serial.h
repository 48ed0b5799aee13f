/**
 * @file tavrin_serial.h
 * @brief Naming the device behind a port number.
 *
 * Port n (1..8) opens, in this order: the device set with tavrin_serial_set_device(), else the
 * one named by the environment variable TAVRIN_COM<n>, else the platform's default
 * (`/dev/ttyS<n-1>` on Linux, `\\.\COM<n>` on Windows).
 */
#ifndef TAVRIN_SERIAL_H
#define TAVRIN_SERIAL_H

#include "tavrin.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Names the device that port @p port opens from its next open on.
 * @param port  1..8
 * @param path  a device path (or a network name where supported); NULL or "" restores the default
 * @return 0, TAVRIN_SERIAL_UNKNOWN_PORT, or TAVRIN_SERIAL_BAD_NAME when the name is too long
 */
TAVRIN_API int TAVRIN_CALL tavrin_serial_set_device(int port, const char* path);

#ifdef __cplusplus
}
#endif

#endif
