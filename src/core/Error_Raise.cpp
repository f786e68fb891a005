// Raising a script runtime error from native code: formats the message and
// hands it to the report handler the interpreter installs.
#include "core/Error_Raise.h"

#include <cstdarg>
#include <cstdio>

#include "core/Console.h"

bool g_ErrorsSuppressed = false;
bool g_ErrorOccurred = false;

namespace {

void DefaultReport(const char* message)
{
    if (g_pConsole) g_pConsole->Output("ERROR!!! :: %s\n", message);
}

ErrorReportHandler g_ReportHandler = DefaultReport;

}  // namespace

void Error_SetReportHandler(ErrorReportHandler handler)
{
    g_ReportHandler = handler ? handler : DefaultReport;
}

ErrorReportHandler Error_GetReportHandler() { return g_ReportHandler; }

void Error_RaiseV(const char* fmt, va_list ap)
{
    g_ErrorOccurred = true;
    if (g_ErrorsSuppressed) return;
    char message[1024];
    std::vsnprintf(message, sizeof message, fmt, ap);
    g_ReportHandler(message);
}

void Error_Raise(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Error_RaiseV(fmt, ap);
    va_end(ap);
}
