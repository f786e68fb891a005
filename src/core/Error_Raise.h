// The one entry for raising a script runtime error from runtime-core code and
// builtins. The message is formatted printf-style into 1024 bytes and handed
// to the installed report handler; the virtual machine installs the handler
// that locates the error and throws it as a script exception, so a raise
// normally does not return. While errors are suppressed (or when the handler
// returns) the caller carries on with its documented fallback result.
#pragma once
#include <cstdarg>

using ErrorReportHandler = void (*)(const char* message);

void Error_Raise(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments already taken (callbacks with their own "...").
void Error_RaiseV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Installs the report handler; null restores the default, which prints
// "ERROR!!! :: %s\n" on the main console and returns.
void Error_SetReportHandler(ErrorReportHandler handler);
ErrorReportHandler Error_GetReportHandler();

// Errors suppressed: a raise only sets g_ErrorOccurred.
extern bool g_ErrorsSuppressed;
// Set by every raise, suppressed or not; probing builtins read and clear it.
extern bool g_ErrorOccurred;
