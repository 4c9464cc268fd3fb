// The watch of a process's closes (preload_closes.cc): close, close_range,
// closefrom, dup2, dup3 and fclose are defined here, pass to libc unchanged,
// and tell the interposer which descriptor numbers they free, so that it may
// classify a node descriptor once instead of at every command
// (kernel/nodes.h). A raw close system call is not seen.
#pragma once

// Whether the process's calls of close reach these definitions (and so its
// closes are seen), and not a definition loaded before them.
bool emu_closes_are_watched();

// Turns the interposer's keeping of node descriptors on if the process's
// closes are watched. Called before the process has threads.
void emu_watch_closes();
