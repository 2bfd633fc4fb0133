// valgrind's memcheck client requests where its header is installed, and nothing otherwise.
// The requests are a few instructions inline, no call: code that looks at a stack's dead
// frames uses them without adding a frame of its own.
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SIM_HAS_MEMCHECK 1
#endif
#endif

#ifndef SIM_HAS_MEMCHECK
#define VALGRIND_STACK_REGISTER(Start, End) 0
#define VALGRIND_STACK_DEREGISTER(Id) ((void)(Id))
#define VALGRIND_MAKE_MEM_DEFINED(Start, Size) ((void)(Start), (void)(Size))
#define VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(Start, Size) ((void)(Start), (void)(Size))
#define VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(Start, Size) ((void)(Start), (void)(Size))
#define RUNNING_ON_VALGRIND 0
#endif
