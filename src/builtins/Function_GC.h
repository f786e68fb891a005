// Collector control builtins: switch, request, frame budget and statistics.
#pragma once

void GCBuiltins_ProvideBuiltins();
