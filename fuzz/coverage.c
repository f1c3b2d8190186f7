/* The counting runtime for the extension's -fsanitize-coverage=trace-pc
 * calls, built by scripts/fuzz.sh and loaded by fuzz/fuzz_enrich.py before
 * the extension: one 8-bit counter per slot, the slot chosen by the
 * caller's address. The fuzz target hands the counters and the table of
 * slot names to libFuzzer. */
#include <stdint.h>
#define SLOTS (1u << 16)
uint8_t keepa_cov_counters[SLOTS];
uintptr_t keepa_cov_pcs[2 * SLOTS];
unsigned keepa_cov_slots(void) { return SLOTS; }
void __sanitizer_cov_trace_pc(void) {
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    keepa_cov_counters[(pc ^ (pc >> 16)) & (SLOTS - 1)]++;
}
