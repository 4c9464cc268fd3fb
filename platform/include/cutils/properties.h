/* Host build of the Android property service interface used by libvekar.
 *
 * Inside an emulator sandbox every process of the sandbox shares one store,
 * a file on the sandbox's private /dev that vanishes with the sandbox (as a
 * device's properties vanish at reboot). Outside a sandbox the store lives in
 * the process's memory. Writers in several processes and threads are
 * serialised by a file lock; readers see either the old or the new store. */
#ifndef VEKAR_PLATFORM_CUTILS_PROPERTIES_H
#define VEKAR_PLATFORM_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32   /* a name of at most 31 characters */
#define PROPERTY_VALUE_MAX 92 /* a value of at most 91 characters */

/* Copies the value of `key` (or `default_value` when it has none, or "" when
 * that is null) into `value`, which has PROPERTY_VALUE_MAX bytes, terminated.
 * Returns the length copied. */
int property_get(const char* key, char* value, const char* default_value);

/* Sets `key` to `value`. 0; -1 for a null or too long name or value, a name
 * holding '=' or a line break, a value holding a line break, or a store that
 * cannot be written. */
int property_set(const char* key, const char* value);

/* Calls propfn once for every property (name, value, cookie), in name order,
 * over a snapshot taken before the first call (so propfn may set properties).
 * 0, or -1 when the store cannot be read. */
int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif

#endif
