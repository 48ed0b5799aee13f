/**
 * @file tavrin.h
 * @brief Driver for the tavrin micro-ohmmeter on an RS-232 line.
 *
 * The meter speaks an addressed block protocol in which the host opens every exchange.
 * A host opens a meter with tavrin_init(), which hands back an instrument ID (1..15), starts,
 * reads and stops measurements, passes SCPI commands and queries through, and closes the meter
 * again with tavrin_close().
 *
 * Every function returns a status: 0 for success, a small negative number for an argument out of
 * range (the argument's position in the list) or a serial-port failure (TAVRIN_SERIAL_*), and 220
 * or above for driver and protocol failures (TAVRIN_ERR_*).
 *
 * All state is process-wide and the driver takes no locks: the host serialises every call into
 * the library, also calls for different instruments and different ports.
 *
 * Port names. Port n (1..8) opens `/dev/ttyS<n-1>` on Linux and `\\.\COM<n>` on Windows, unless
 * the environment variable `TAVRIN_COM<n>` names another device: a serial device
 * (`TAVRIN_COM1=/dev/ttyUSB0`, `TAVRIN_COM1=\\.\COM12`) or a meter behind a serial device server
 * (`tcp://HOST:PORT` raw, `rfc2217://HOST:PORT` with Telnet COM Port Control). The variable is read
 * each time tavrin_init opens the port, on Windows from the process's environment, so a host
 * may set it while it runs (SetEnvironmentVariable, Python's os.environ). This is how a Windows
 * host names a device: tavrin.dll exports the seven functions below and nothing else. The Linux
 * library also names devices through tavrin_serial_set_device() (tavrin_serial.h), which comes
 * before the variable.
 *
 * On 32-bit Windows every function is __stdcall (TAVRIN_CALL), exported under its plain name
 * (tavrin_init); the import libraries libtavrin.dll.a (MinGW) and tavrin.lib (Microsoft) map the
 * decorated names a compiler asks for (`_tavrin_init@36`) to those exports.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#if defined(_WIN32) && !defined(_WIN64)
#define TAVRIN_CALL __stdcall
#else
#define TAVRIN_CALL
#endif

#if defined(_WIN32)
#define TAVRIN_API
#elif defined(__GNUC__)
#define TAVRIN_API __attribute__((visibility("default")))
#else
#define TAVRIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Public constants
 *  Control characters of the protocol, table size, condition bits and buffer size. */
/** @{ */
enum {
    ACK = 6,                /**< positive acknowledgement */
    TAVRIN_MAX_INSTR = 16,  /**< slots of the instrument table (IDs 1..15 are handed out) */
    TAVRIN_MEASURING = 16,  /**< operation-condition bit set while the meter measures */
    TAVRIN_OVERRANGE = 512, /**< questionable-condition bit set when the value exceeds the range */
    CR = 13,                /**< carriage return */
    ENQ = 5,                /**< enquiry: last byte of a poll frame */
    EOT = 4,                /**< end of transmission: starts every frame; the meter's refusal */
    ETX = 3,                /**< end of text */
    MAX_BYTE = 256,         /**< size of every text buffer a caller hands in */
    NAK = 21,               /**< negative acknowledgement: send again */
    NUL = 0,                /**< string terminator */
    STX = 2                 /**< start of text */
};
/** @} */

/** @name Message lengths
 *  The longest SCPI message tavrin_send_scpi() and tavrin_receive_scpi() take: its text frame
 *  and the terminating NUL must fit one buffer of MAX_BYTE bytes. */
/** @{ */
enum {
    TAVRIN_MAX_MESSAGE_CHECKED = 244,  /**< with the block check on (one byte for its character) */
    TAVRIN_MAX_MESSAGE_UNCHECKED = 245 /**< with the block check off */
};
/** @} */

/** @name Status codes
 *  Codes -1..-8 name the position of the failing argument in the function's argument list. */
/** @{ */
enum {
    TAVRIN_OK = 0,                  /**< success */
    TAVRIN_ERR_ARG1 = -1,           /**< COMPort outside 1..8, or instrumentID outside 1..15
                                         (0..15 for the SCPI functions) */
    TAVRIN_ERR_ARG2 = -2,           /**< baudRate outside 1200..19200; SCPI message NULL or too
                                         long; measuringValue NULL */
    TAVRIN_ERR_ARG3 = -3,           /**< timeout_seconds outside 0..72000 or not a number; answer
                                         buffer NULL; unit NULL */
    TAVRIN_ERR_ARG4 = -4,           /**< blockCheck neither 0 nor 1 */
    TAVRIN_ERR_ARG5 = -5,           /**< groupAddress outside 0..15 */
    TAVRIN_ERR_ARG6 = -6,           /**< userAddress outside 0..15 */
    TAVRIN_ERR_ARG7 = -7,           /**< resetDevice neither 0 nor 1 */
    TAVRIN_ERR_ARG8 = -8,           /**< instrumentID pointer of tavrin_init is NULL */
    TAVRIN_ERR_NO_SLOT = 220,       /**< all fifteen slots hold other address pairs */
    TAVRIN_ERR_WRITE = 230,         /**< writing a frame to the port failed (also: slot not open) */
    TAVRIN_ERR_READ = 231,          /**< reading from the port failed or timed out */
    TAVRIN_ERR_NOT_OPEN = 232,      /**< tavrin_close: the instrument is not open */
    TAVRIN_ERR_RETRIES = 300,       /**< the meter kept answering NAK, or answers kept failing the
                                         block check, beyond the retry limit */
    TAVRIN_ERR_REFUSED = 301,       /**< the meter answered EOT (refusal) */
    TAVRIN_ERR_NOT_MEASURING = 302, /**< the measuring bit is clear: send tavrin_meas_start */
    TAVRIN_ERR_OVERRANGE = 303,     /**< overrange, or the meter's overload value (open circuit) */
    TAVRIN_ERR_RANGE = 304,         /**< the range answer matched none of the range names */
    TAVRIN_ERR_BAD_ANSWER = 305     /**< the answer is too long or not what the driver needs */
};
/** @} */

/** @name Serial-layer codes
 *  Negative codes of the serial layer, passed on by tavrin_init when a port does not open or
 *  does not take its time-out. They never coincide with the argument codes -1..-8. */
/** @{ */
enum {
    TAVRIN_SERIAL_UNKNOWN_PORT = -101, /**< port number outside 1..8 */
    TAVRIN_SERIAL_NOT_OPEN = -102,     /**< the port is not open */
    TAVRIN_SERIAL_NO_DEVICE = -103,    /**< no such device */
    TAVRIN_SERIAL_PERMISSION = -104,   /**< permission denied */
    TAVRIN_SERIAL_BUSY = -105,         /**< the port is held by another program */
    TAVRIN_SERIAL_NOT_A_TTY = -106,    /**< the device is not a serial port */
    TAVRIN_SERIAL_SETTINGS = -107,     /**< the port refused the line settings or time-out */
    TAVRIN_SERIAL_TIMEOUT = -108,      /**< nothing arrived, or nothing left, within the time-out */
    TAVRIN_SERIAL_IO = -109,           /**< input/output error: the device vanished */
    TAVRIN_SERIAL_RESOLVE = -110,      /**< network name resolution failed */
    TAVRIN_SERIAL_REFUSED = -111,      /**< network connection refused */
    TAVRIN_SERIAL_CONNECTION_LOST = -112, /**< network connection lost */
    TAVRIN_SERIAL_BAD_NAME = -113,        /**< device name malformed or too long */
    TAVRIN_SERIAL_NEGOTIATION = -114,     /**< the device server refused the line settings */
    TAVRIN_SERIAL_REPLAY_MISMATCH = -115, /**< replay://: the driver sent a byte the recording
                                               does not have at that point */
    TAVRIN_SERIAL_REPLAY_END = -116       /**< replay://: the recording ended (it holds nothing
                                               more where the driver writes or reads) */
};
/** @} */

/**
 * Opens a meter: takes the slot of its address pair (or the lowest free one), opens and
 * configures the port, sets the link settings and optionally resets the meter with "*RST".
 *
 * @param COMPort          serial port 1..8 (1 is COM1; `TAVRIN_COM<n>` may name another device)
 * @param baudRate         1200..19200; every integer of the range goes to the port unchanged
 * @param timeout_seconds  time-out of each read and write, 0.0..72000.0
 * @param blockCheck       1: frames carry a block check character and answers are verified;
 *                         0: neither. The setting of the last open applies to every instrument.
 * @param groupAddress     the meter's group address 0..15
 * @param userAddress      the meter's device address 0..15
 * @param resetDevice      1: send "*RST" once the port is ready
 * @param instrumentID     receives the instrument ID, written only on success
 * @return 0; -1..-8 for an argument; 220; a TAVRIN_SERIAL_* code; or 230, 231, 300, 301, 305
 *         from the reset
 */
TAVRIN_API int TAVRIN_CALL tavrin_init(int COMPort, int baudRate, double timeout_seconds,
                                       int blockCheck, int groupAddress, int userAddress,
                                       int resetDevice, int* instrumentID);

/**
 * Closes an instrument: closes its port (also for other instruments that share it) and frees
 * its slot. Nothing is sent to the meter.
 * @param instrumentID  the ID tavrin_init() handed back
 * @return 0, -1 (ID outside 1..15) or 232 (not open)
 */
TAVRIN_API int TAVRIN_CALL tavrin_close(int instrumentID);

/**
 * Sends a SCPI command: the message and a line feed in one text frame.
 * @param instrumentID     the ID tavrin_init() handed back (0..15 reach the port)
 * @param sendSCPIMessage  at most TAVRIN_MAX_MESSAGE_CHECKED (244) characters with the block
 *                         check on, TAVRIN_MAX_MESSAGE_UNCHECKED (245) with it off
 * @return 0, -1, -2, 230, 231, 300 or 301
 */
TAVRIN_API int TAVRIN_CALL tavrin_send_scpi(int instrumentID, char* sendSCPIMessage);

/**
 * Sends a SCPI query and fetches the meter's answer. The same buffer may be passed as message
 * and as answer.
 * @param instrumentID       the ID tavrin_init() handed back (0..15 reach the port)
 * @param sendSCPIMessage    the query, at most 244 characters with the block check on, 245 off
 * @param instrumentAnswers  MAX_BYTE bytes; receives the answer text only on success
 * @return 0, -1, -2, -3, 230, 231, 300, 301 or 305
 */
TAVRIN_API int TAVRIN_CALL tavrin_receive_scpi(int instrumentID, char* sendSCPIMessage,
                                               char* instrumentAnswers);

/**
 * Starts a measurement ("INIT").
 * @param instrumentID  the ID tavrin_init() handed back
 * @return 0, -1, or the failure of the send
 */
TAVRIN_API int TAVRIN_CALL tavrin_meas_start(int instrumentID);

/**
 * Reads the present measured value with its unit text ("mOHM", "OHM" or "kOHM").
 * @param instrumentID    the ID tavrin_init() handed back
 * @param measuringValue  receives the value in the unit written to @p unit
 * @param unit            at least five bytes
 * @return 0; -1..-3; 230, 231, 300, 301; 302 (not measuring); 303 (overrange, or the overload
 *         value, or a number above the largest double, with 0.0 "OHM" written); 304 (unknown
 *         range); 305 (an answer without a number, with a NUL, or with a unit this meter does
 *         not send)
 */
TAVRIN_API int TAVRIN_CALL tavrin_meas_read(int instrumentID, double* measuringValue, char* unit);

/**
 * Stops a measurement ("ABORT").
 * @param instrumentID  the ID tavrin_init() handed back
 * @return 0, -1, or the failure of the send
 */
TAVRIN_API int TAVRIN_CALL tavrin_meas_stop(int instrumentID);

#ifdef __cplusplus
}
#endif

#endif
