// Script values: array append (must be linear in the element count), typed
// argument access and the text forms of values.
#include <benchmark/benchmark.h>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/GC.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/Nursery.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"

namespace {

void BM_ArrayAppend(benchmark::State& state)
{
    const int32_t n = int32_t(state.range(0));
    g_ArrayOwner = 1;
    for (auto _ : state) {
        RValue arr;
        // The value starts undefined, and the first RValue_SetIndexed turns it into an array. Each
        // later index equals the current length, so every store is an append.
        RValue_InitUndefined(&arr);
        RValue v;
        for (int32_t i = 0; i < n; ++i) {
            RValue_InitReal(&v, double(i));
            RValue_SetIndexed(&arr, &v, nullptr, i);
        }
        benchmark::DoNotOptimize(arr.pArray->items);
        // Free the storage now rather than leaving it to a collection.
        ScriptArray* a = arr.pArray;
        // The elements are plain reals and own nothing, so the block can go without visiting them.
        // The header stays behind, and its pointer and sizes are cleared so that nothing reaches
        // the freed block through it.
        KN_FREE(a->items);
        a->items = nullptr;
        a->length = a->capacity = 0;
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
// Runs 4096, 16384, 65536, 262144 and 1048576 elements and fits the times to a linear curve.
BENCHMARK(BM_ArrayAppend)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ArgAccess(benchmark::State& state)
{
    RValue args[4];
    RValue_InitReal(&args[0], 42.7);
    RValue_InitInt32(&args[1], 9);
    // This value does not fit in 32 bits, so it is read only as a real, which holds it exactly, or
    // as a 64-bit integer.
    RValue_InitInt64(&args[2], 1LL << 40);
    RValue_InitBool(&args[3], true);
    int64_t sum = 0;
    for (auto _ : state) {
        sum += Arg_GetInt32(args, 0) + Arg_GetInt32(args, 1);
        sum += int64_t(Arg_GetReal(args, 2) + Arg_GetFloat(args, 0));
        sum += Arg_GetBool(args, 3) + Arg_GetInt64(args, 2) + Arg_GetUInt32(args, 1);
        benchmark::DoNotOptimize(sum);
    }
    // Seven reads per pass: two, two and three in the statements above.
    state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_ArgAccess);

void BM_ArgStringOfNumber(benchmark::State& state)
{
    RValue arg;
    RValue_InitReal(&arg, 1234.5);
    int count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Arg_GetString(&arg, 0));
        if (++count == 10000) {  // the main loop resets the nursery every pass
            Nursery_Reset();
            count = 0;
        }
    }
    // Clears the texts made since the last reset in the loop, fewer than 10,000.
    Nursery_Reset();
}
BENCHMARK(BM_ArgStringOfNumber);

void BM_TextFormOfArray(benchmark::State& state)
{
    g_ArrayOwner = 1;
    RValue arr;
    RValue_InitUndefined(&arr);
    for (int32_t i = 0; i < 1000; ++i) {
        RValue v;
        // Every third element is a string and the rest are numbers: 334 strings and 666 reals,
        // such as 0.5 at index 1.
        if (i % 3 == 0) {
            RValue_InitUndefined(&v);
            RValue_SetString(&v, "text");
        } else {
            RValue_InitReal(&v, i * 0.5);
        }
        RValue_SetIndexed(&arr, &v, nullptr, i);
        RValue_Free(&v);
    }
    for (auto _ : state) {
        char* t = RValue_ToText(&arr);
        benchmark::DoNotOptimize(t);
        // The caller owns the returned text, so each pass frees its own.
        KN_FREE(t);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TextFormOfArray);

void BM_NumberToShortestString(benchmark::State& state)
{
    RValue out;
    RValue_InitUndefined(&out);
    double d = 0.1;
    for (auto _ : state) {
        RValue n;
        RValue_InitReal(&n, d);
        F_JS_ToString(out, n);
        benchmark::DoNotOptimize(out.pString);
        // The step gives each pass a different number, 0.1, 1.47, 2.84 and so on, so one repeated
        // value does not decide the result.
        d += 1.37;
    }
    RValue_Free(&out);
}
BENCHMARK(BM_NumberToShortestString);

}  // namespace
