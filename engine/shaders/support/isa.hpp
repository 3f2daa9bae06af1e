#pragma once
// Instruction-set tiers of the kernels, chosen at run time from the
// processor's features. QBT_ISA=avx2|portable lowers the choice (never
// raises it), so benchmarks and tests can measure and check each tier.
namespace qbt::support {

enum class Isa { portable = 0, avx2 = 1, avx512 = 2 };

// What the processor supports: AVX-512 (F, BW, VL, DQ), AVX2 with FMA and
// F16C, or neither.
Isa detect_isa();
// The tier in use: detected once, lowered by QBT_ISA.
Isa active_isa();
const char* isa_name(Isa isa);

}  // namespace qbt::support
