// The rows of the script library's names and the result description of the
// library tests.
#include "LibTestUtil.h"

namespace libtest {

// The file gives the library tests a common set of registered builtins and a text form of results
// that keeps their kind. `LibraryRows` lists names with their argument counts,
// `RegisterLibraryRows` registers those the builtin table does not have yet, and `Describe` turns
// a value into a string that tests can compare. Registration has to come before a script that uses
// these names. A count of -1 marks a builtin that takes a varying number of arguments.
const std::vector<Row>& LibraryRows()
{
    static const std::vector<Row> rows = {
        // text formatting and conversion
        {"string", -1}, {"string_ext", 2}, {"string_format", 3}, {"chr", 1}, {"ansi_char", 1}, {"ord", 1},
        {"string_length", 1}, {"string_byte_length", 1}, {"string_byte_at", 2}, {"string_set_byte_at", 3},
        {"string_lower", 1}, {"string_upper", 1}, {"string_repeat", 2}, {"string_letters", 1}, {"string_digits", 1},
        {"string_lettersdigits", 1}, {"string_hash_to_newline", 1}, {"string_concat", -1}, {"string_concat_ext", -1},
        {"string_join", -1}, {"string_join_ext", -1},
        // searching, editing, splitting, trimming
        {"string_pos", 2}, {"string_pos_ext", 3}, {"string_last_pos", 2}, {"string_last_pos_ext", 3},
        {"string_count", 2}, {"string_starts_with", 2}, {"string_ends_with", 2}, {"string_copy", 3},
        {"string_char_at", 2}, {"string_ord_at", 2}, {"string_delete", 3}, {"string_insert", 3},
        {"string_replace", 3}, {"string_replace_all", 3}, {"string_trim", 1}, {"string_trim_start", 1},
        {"string_trim_end", 1}, {"string_split", -1}, {"string_split_ext", -1}, {"string_foreach", -1},
        // random and numeric
        {"random", 1}, {"random_range", 2}, {"irandom", 1}, {"irandom_range", 2}, {"random_set_seed", 1},
        {"random_get_seed", 0}, {"randomize", 0}, {"randomise", 0}, {"abs", 1}, {"round", 1}, {"floor", 1},
        {"ceil", 1}, {"sign", 1}, {"frac", 1}, {"sqrt", 1}, {"sqr", 1}, {"exp", 1}, {"ln", 1}, {"log2", 1},
        {"log10", 1}, {"sin", 1}, {"cos", 1}, {"tan", 1}, {"dsin", 1}, {"dcos", 1}, {"dtan", 1}, {"arcsin", 1},
        {"arccos", 1}, {"arctan", 1}, {"darcsin", 1}, {"darccos", 1}, {"darctan", 1}, {"arctan2", 2},
        {"darctan2", 2}, {"degtorad", 1}, {"radtodeg", 1}, {"power", 2}, {"logn", 2}, {"min", -1}, {"max", -1},
        {"mean", -1}, {"median", -1}, {"choose", -1}, {"clamp", 3}, {"lerp", 3}, {"real", 1}, {"bool", 1},
        {"int64", 1}, {"ptr", 1}, {"math_set_epsilon", 1}, {"math_get_epsilon", 0},
        // geometry
        {"point_distance", 4}, {"point_distance_3d", 6}, {"point_direction", 4}, {"lengthdir_x", 2},
        {"lengthdir_y", 2}, {"dot_product", 4}, {"dot_product_3d", 6}, {"dot_product_normalised", 4},
        {"dot_product_normalized", 4}, {"dot_product_3d_normalised", 6}, {"dot_product_3d_normalized", 6},
        {"angle_difference", 1},
        // dates and times
        {"date_current_datetime", 0}, {"date_create_datetime", 6}, {"date_valid_datetime", 6},
        {"date_inc_year", 2}, {"date_inc_month", 2}, {"date_inc_week", 2}, {"date_inc_day", 2},
        {"date_inc_hour", 2}, {"date_inc_minute", 2}, {"date_inc_second", 2}, {"date_get_year", 1},
        {"date_get_month", 1}, {"date_get_week", 1}, {"date_get_day", 1}, {"date_get_hour", 1},
        {"date_get_minute", 1}, {"date_get_second", 1}, {"date_get_weekday", 1}, {"date_get_day_of_year", 1},
        {"date_get_hour_of_year", 1}, {"date_get_minute_of_year", 1}, {"date_get_second_of_year", 1},
        {"date_year_span", 2}, {"date_month_span", 2}, {"date_week_span", 2}, {"date_day_span", 2},
        {"date_hour_span", 2}, {"date_minute_span", 2}, {"date_second_span", 2}, {"date_compare_datetime", 2},
        {"date_compare_date", 2}, {"date_compare_time", 2}, {"date_date_of", 1}, {"date_time_of", 1},
        {"date_datetime_string", 1}, {"date_date_string", 1}, {"date_time_string", 1},
        {"date_days_in_month", 1}, {"date_days_in_year", 1}, {"date_leap_year", 1}, {"date_is_today", 1},
        {"date_set_timezone", 1}, {"date_get_timezone", 0},
    };
    return rows;
}

namespace {
// A method value of script n (100000-based) bound to no instance.
void T_MethodOf(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The script reference arrives as a real with the script base added, so subtracting the base
    // gives the plain index: 100003 becomes script 3. The null last argument is what leaves the
    // method unbound.
    JS_MakeScriptFunction(&r, int32_t(args[0].val) - kFunctionScriptBase, nullptr);
}
}  // namespace

// Names already in the table are left alone, so repeated calls add nothing for them and a
// registration made elsewhere keeps its own argument count.
void RegisterLibraryRows()
{
    int32_t found;
    // Array literals in a script compile to calls of this name, so it is registered with its real
    // handler here and is not part of the library's rows.
    if (!Builtin_Find("@@NewKNLArray@@", &found)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("test_method_of", T_MethodOf, 1, 0);
    std::vector<BuiltinRow> missing;
    for (const Row& r : LibraryRows())
        if (!Builtin_Find(r.name, &found)) missing.push_back({r.name, r.argc});
    // The missing rows are gathered first and registered in one call; when every name was found,
    // the count passed is simply 0.
    Builtin_RegisterRows(missing.data(), int32_t(missing.size()));
}

// Gives each kind its own form so that a test notices a wrong kind as well as a wrong value: the
// real 5 is "5", the 32-bit integer "i:5", the 64-bit one "l:5" and the string "s:5".
std::string Describe(const RValue& v)
{
    char b[64];
    switch (v.Kind()) {
    // The length comes from the string object, so the text is not cut at an embedded zero byte; a
    // string value without an object is described as an empty "s:".
    case VALUE_STRING: return "s:" + std::string(RValue_StringText(&v), v.pString ? v.pString->Length() : 0);
    // Seventeen significant digits are enough to tell any two doubles apart, so 0.1 appears as
    // 0.10000000000000001. Expected texts must be written with that precision, not as the game
    // would print them.
    case VALUE_REAL: std::snprintf(b, sizeof b, "%.17g", v.val); return b;
    // A boolean keeps its value in the real field, so any nonzero number there counts as true.
    case VALUE_BOOL: return v.val != 0 ? "b:1" : "b:0";
    case VALUE_INT32: return "i:" + std::to_string(v.v32);
    case VALUE_INT64: return "l:" + std::to_string(v.v64);
    case VALUE_UNDEFINED: return "undefined";
    case VALUE_PTR: std::snprintf(b, sizeof b, "p:%llx", (unsigned long long)(uintptr_t)v.ptr); return b;
    case VALUE_ARRAY: {
        std::string out = "[";
        ScriptArray* a = v.pArray;
        // Elements are described recursively with their own prefixes: an array of the real 1 and
        // the string a gives "[1,s:a]". A null array pointer ends the loop at once and gives "[]".
        for (int32_t i = 0; a && i < a->length; i++) out += (i ? "," : "") + Describe(a->items[i]);
        return out + "]";
    }
    // Kinds without a form of their own still give a readable text with their number, so an
    // unexpected one shows up in the failed comparison.
    default: return "kind:" + std::to_string(v.Kind());
    }
}

}  // namespace libtest
