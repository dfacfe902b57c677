/*
 * Cache harness: calls caches_enable, caches_clean_range and caches_disable the way the
 * start-up code does, checks that each keeps the registers its contract names and uses no
 * stack, and reports what the processor looks like afterwards (SCTLR, the translation table
 * that the enable wrote, the protection-unit registers) over semihosting. The tests judge the
 * report against the routine that the processor's table row selects.
 *
 * Report lines are "key value..." in hexadecimal; the last line is "result ok" or
 * "result failed N". Exit code 0 = every contract check held, 1 = one failed, 3 = an
 * exception was taken.
 */
#include "arm_sysregs.h"
#include "boot_constants.h"
#include "harness.h"

#pragma GCC visibility push(hidden)
extern struct harness_config harness_config;
extern const char exception_vectors[];
void run_op(u32 op, u32 r0, u32 r1, u32 r4, struct op_result *out);
u32 *canary_top(void);
void install_low_vectors(void);
u32 read_midr(void);
u32 read_ctr(void);
u32 read_sctlr(void);
u32 read_id_mmfr0(void);
u32 read_id_mmfr1(void);
u32 read_id_pfr1(void);
u32 read_ttbr0(void);
u32 read_dacr(void);
u32 read_ttbcr(void);
u32 read_hsctlr(void);
void write_hsctlr(u32 value);
void write_vbar(const void *table);
u32 read_mpu_data_region7(void);
u32 read_mpu_data_cacheable(void);
u32 read_mpu_write_bufferable(void);
u32 read_mpu_data_access(void);
u32 read_cpsr(void);
void sh_write0(const char *text);
__attribute__((noreturn)) void sh_exit(u32 code);
void harness_main(u32 entry_cpsr);
void harness_exception(u32 kind, u32 return_address);
#pragma GCC visibility pop

static u32 failures;

/* ---- output ---- */

static char line[160];
static u32 line_len;

static void put_text(const char *s)
{
	while (*s && line_len < sizeof line - 2)
		line[line_len++] = *s++;
}

static void put_hex(u32 v)
{
	char digits[9];
	for (int i = 7; i >= 0; i--) {
		u32 d = v & 0xf;
		digits[i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
		v >>= 4;
	}
	digits[8] = 0;
	put_text(digits);
}

static void put_dec(u32 v)
{
	/* Small numbers only (table indexes, counts): no division helper on ARMv4. */
	char digits[11];
	int i = 10;
	digits[i] = 0;
	do {
		u32 tens = 0;
		while (v >= 10) {
			v -= 10;
			tens++;
		}
		digits[--i] = (char)('0' + v);
		v = tens;
	} while (v && i > 0);
	put_text(&digits[i]);
}

static void end_line(void)
{
	line[line_len++] = '\n';
	line[line_len] = 0;
	sh_write0(line);
	line_len = 0;
}

static void report(const char *key, u32 value)
{
	put_text(key);
	put_text(" ");
	put_hex(value);
	end_line();
}

static __attribute__((noreturn)) void finish(void)
{
	if (failures) {
		put_text("result failed ");
		put_dec(failures);
	} else {
		put_text("result ok");
	}
	end_line();
	sh_exit(failures ? 1 : 0);
}

void harness_exception(u32 kind, u32 return_address)
{
	put_text("exception ");
	put_dec(kind);
	put_text(" return ");
	put_hex(return_address);
	end_line();
	put_text("result exception");
	end_line();
	sh_exit(3);
}

/* ---- contract checks ---- */

/* A switch, not a table of pointers: the harness carries no absolute addresses. */
static const char *op_name(u32 op)
{
	switch (op) {
	case OP_ENABLE:
		return "enable";
	case OP_CLEAN:
		return "clean";
	default:
		return "disable";
	}
}

/* Registers each operation keeps: bit n = rn; bit 13 = sp. */
static const u32 kept_by[] = {
	[OP_ENABLE] = (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) | (1u << 13),
	[OP_CLEAN] = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 13),
	[OP_DISABLE] = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10) |
		       (1u << 11) | (1u << 13),
};

static void fill_canary(void)
{
	u32 *top = canary_top();
	for (u32 i = 1; i <= CANARY_WORDS; i++)
		top[-(int)i] = CANARY_VALUE;
}

static u32 canary_intact(void)
{
	u32 *top = canary_top();
	for (u32 i = 1; i <= CANARY_WORDS; i++)
		if (top[-(int)i] != CANARY_VALUE)
			return 0;
	return 1;
}

/* Runs one operation and checks its register contract; returns the registers it left. */
static void call_op(u32 op, u32 r0, u32 r1, u32 r4, struct op_result *out)
{
	static const u32 markers[13] = {
		0, 0, MARK_R2, MARK_R3, 0, MARK_R5, MARK_R6, MARK_R7, MARK_R8, MARK_R9,
		MARK_R10, MARK_R11, MARK_R12,
	};
	u32 mode_before = read_cpsr() & PSR_MODE_MASK;

	fill_canary();
	run_op(op, r0, r1, r4, out);
	const char *name = op_name(op);
	u32 bad = 0;
	for (u32 n = 0; n <= 13; n++) {
		if (!(kept_by[op] & (1u << n)))
			continue;
		u32 want = n == 13 ? (u32)canary_top() : n == 4 ? r4 : markers[n];
		u32 got = n == 13 ? out->sp : out->r[n];
		if (got != want) {
			put_text(name);
			put_text(" changed ");
			if (n == 13) {
				put_text("sp");
			} else {
				put_text("r");
				put_dec(n);
			}
			put_text(" from ");
			put_hex(want);
			put_text(" to ");
			put_hex(got);
			end_line();
			bad++;
		}
	}
	if (!canary_intact()) {
		put_text(name);
		put_text(" wrote below sp");
		end_line();
		bad++;
	}
	if ((out->cpsr & PSR_MODE_MASK) != mode_before) {
		report("mode changed", out->cpsr);
		bad++;
	}
	put_text(name);
	put_text(bad ? " contract broken" : " contract kept");
	end_line();
	failures += bad;
}

/* ---- section_map ---- */

static u32 table_address(u32 kernel_destination)
{
	return (kernel_destination - SECTION_MAP_SIZE) & ~(u32)(SECTION_MAP_SIZE - 1);
}

static void prefill_table(u32 table)
{
	volatile u32 *t = (volatile u32 *)table;
	for (int i = -1; i <= 4096; i++)
		t[i] = TABLE_PATTERN;
}

/*
 * Prints the table as runs of identity entries with equal low bits: "map FIRST LAST LOW";
 * an entry that does not map its own megabyte is printed alone as "mapbad INDEX VALUE".
 */
static void dump_table(u32 table)
{
	volatile u32 *t = (volatile u32 *)table;
	report("guard_before", t[-1]);
	report("guard_after", t[4096]);
	u32 touched = 0;
	for (u32 i = 0; i < 4096; i++)
		touched |= t[i] != TABLE_PATTERN;
	if (!touched) {
		put_text("map untouched");
		end_line();
		return;
	}
	u32 i = 0;
	while (i < 4096) {
		u32 value = t[i];
		if ((value & 0xfff00000) != i << 20) {
			put_text("mapbad ");
			put_dec(i);
			put_text(" ");
			put_hex(value);
			end_line();
			i++;
			continue;
		}
		u32 low = value & 0xfff;
		u32 j = i;
		while (j + 1 < 4096 && t[j + 1] == (((j + 1) << 20) | low))
			j++;
		put_text("map ");
		put_dec(i);
		put_text(" ");
		put_dec(j);
		put_text(" ");
		put_hex(low);
		end_line();
		i = j + 1;
	}
}

/* ---- scenarios ---- */

static void identify(u32 entry_cpsr)
{
	u32 midr = read_midr();
	report("midr", midr);
	report("entry_cpsr", entry_cpsr);
	report("ctr", read_ctr());
	report("sctlr_before", read_sctlr());
	if (((midr >> 16) & 0xf) == 0xf) {
		report("id_mmfr0", read_id_mmfr0());
		report("id_mmfr1", read_id_mmfr1());
	}
}

static void install_vectors(void)
{
	u32 midr = read_midr();
	/* VBAR comes with the security extensions on the CPUID-scheme processors. */
	if (((midr >> 16) & 0xf) == 0xf && (read_id_pfr1() & 0xf0) != 0)
		write_vbar(exception_vectors);
	else if (!(read_sctlr() & (1u << 13)))
		install_low_vectors();	/* versatilepb: RAM at address 0 */
}

static void run_clean_cases(u32 kernel_destination)
{
	const struct harness_config *cfg = &harness_config;
	struct op_result out;
	for (u32 i = 0; i < cfg->case_count && i < MAX_CLEAN_CASES; i++) {
		const struct clean_case *c = &cfg->cases[i];
		put_text("case ");
		put_dec(i);
		put_text(" ");
		put_hex(c->start);
		put_text(" ");
		put_hex(c->end);
		put_text(c->deferred & CACHES_DEFERRED_BIT ? " deferred" : " on");
		end_line();
		call_op(OP_CLEAN, c->start, c->end,
			kernel_destination | (c->deferred & CACHES_DEFERRED_BIT), &out);
	}
}

/*
 * The firmware road in HYP mode: clean and disable run in HYP, where HSCTLR.CP15BEN (which the
 * firmware may leave clear) governs the CP15 barriers. The harness clears it before each call.
 */
static __attribute__((noreturn)) void hyp_scenario(void)
{
	const struct harness_config *cfg = &harness_config;
	struct op_result out;
	u32 kd = cfg->kernel_destination;

	report("hsctlr_before", read_hsctlr());
	write_hsctlr(read_hsctlr() & ~SCTLR_CP15BEN);
	report("hsctlr_cleared", read_hsctlr());
	call_op(OP_CLEAN, cfg->clean_start, cfg->clean_end, kd, &out);
	report("hsctlr_after_clean", read_hsctlr());
	run_clean_cases(kd);
	write_hsctlr(read_hsctlr() & ~SCTLR_CP15BEN);
	call_op(OP_DISABLE, 0, 0, kd, &out);
	report("hsctlr_after_disable", read_hsctlr());
	report("mode_after", read_cpsr());
	finish();
}

void harness_main(u32 entry_cpsr)
{
	const struct harness_config *cfg = &harness_config;
	struct op_result out;
	u32 kd = cfg->kernel_destination;

	install_vectors();
	identify(entry_cpsr);
	report("mode", read_cpsr());
	if ((read_cpsr() & PSR_MODE_MASK) == PSR_MODE_HYP)
		hyp_scenario();

	u32 table = table_address(kd);
	report("table", table);
	prefill_table(table);

	call_op(OP_ENABLE, 0, 0, kd, &out);
	u32 sctlr = read_sctlr();
	report("sctlr_enable", sctlr);
	if (sctlr & 1) {
		report("ttbr0", read_ttbr0());
		report("dacr", read_dacr());
		if (((read_midr() >> 16) & 0xf) == 0xf)
			report("ttbcr", read_ttbcr());
	}
	if (cfg->flags & FLAG_READ_MPU) {
		report("mpu_region7", read_mpu_data_region7());
		report("mpu_cacheable", read_mpu_data_cacheable());
		report("mpu_bufferable", read_mpu_write_bufferable());
		report("mpu_access", read_mpu_data_access());
	}
	dump_table(table);

	call_op(OP_CLEAN, cfg->clean_start, cfg->clean_end, kd, &out);
	run_clean_cases(kd);

	call_op(OP_DISABLE, 0, 0, kd, &out);
	report("sctlr_disable", read_sctlr());
	finish();
}
