// Distance kernels over f32 vectors and 8-bit codes: the inner loop of every HNSW operation and
// exact scan. Each dispatching kernel picks its AVX2+FMA form or its scalar form from a
// process-wide CPU feature cache; both forms work over the common length of their inputs.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

// 1 - cosine similarity, in [0, 2]; 1 when either vector has a zero norm.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// Squared Euclidean distance; the system never takes its square root.
float l2_distance_sq(std::span<const float> a, std::span<const float> b);
float dot_product(std::span<const float> a, std::span<const float> b);
// Scalar only: nothing hot enough uses it to earn a wide form.
float l1_distance(std::span<const float> a, std::span<const float> b);
// Batch forms: out[j] = kernel(a, bs[j]) for every j, bit for bit what the single-pair kernel
// gives (same form, same order of additions). The wide forms run four pairs side by side, whose
// independent accumulations hide the latency of each one's chain of fused multiply-adds; the
// feature cache is read once per call. `out` holds at least bs.size() values.
void cosine_distance_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                          float* out);
void l2_distance_sq_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                         float* out);
void dot_product_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                      float* out);

// The same batches over vectors laid out in one array: out[j] = kernel(a, the a.size() values
// at rows + slots[j] * stride), bit for bit; every such run lies within `rows`. A search over
// one arena of vectors passes its slots as they come, with no view built per vector. The batch
// and row forms run lengths 32, 64 and 128 through kernels with the length fixed at compile time.
void l2_distance_sq_rows(std::span<const float> a, const float* rows, size_t stride,
                         std::span<const uint32_t> slots, float* out);
void dot_product_rows(std::span<const float> a, const float* rows, size_t stride,
                      std::span<const uint32_t> slots, float* out);

// The same over the `count` consecutive rows at rows, rows + stride, ...: out[j] is the kernel
// of a and row j (its a.size() values), bit for bit. An exact scan reads a whole arena this way,
// with no slot list.
void l2_distance_sq_run(std::span<const float> a, const float* rows, size_t stride, size_t count,
                        float* out);
void dot_product_run(std::span<const float> a, const float* rows, size_t stride, size_t count,
                     float* out);

// The cosine distance in two steps, for a side measured many times (a stored vector, a
// query): cosine_norm once per vector, then per pair only the dot product.
// cosine_from_dot(dot_product(a, b), cosine_norm(a), cosine_norm(b)) is bit for bit
// cosine_distance(a, b) for vectors of one length: each kernel form sums a's squares, b's
// squares and the products in the same order as its dot product sums a product.
float cosine_norm(std::span<const float> v);
// Inline: a graph search takes it once per pair measured. A zero norm has no direction; a ratio
// that is not a number falls through to the clamp, which maps it to -1.
inline float cosine_from_dot(float dot, float norm_a, float norm_b) {
  if (norm_a == 0.0f || norm_b == 0.0f) return 1.0f;
  float c = dot / (norm_a * norm_b);
  if (!(c >= -1.0f)) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}
// The cosine distances of rows of one array from their kept norms, the dot products and their
// finish taken eight rows at a time: out[j] = cosine_from_dot(dot_product(a, row), a_norm,
// norms[slots[j]]) bit for bit, the row being the a.size() values at rows + slots[j] * stride.
// With `ahead`, the rows of each next eight are asked for while eight are measured: for rows
// that lie mostly outside the core's cache, where asking for a long list's rows at once only
// waits on the memory system's queue.
void cosine_from_dot_rows(std::span<const float> a, float a_norm, const float* rows,
                          size_t stride, const float* norms, std::span<const uint32_t> slots,
                          float* out, bool ahead = false);
// The finish alone, for dot products already taken: out[j] = cosine_from_dot(dots[j], a_norm,
// norms[slots[j]]) bit for bit, eight at a time. `out` may be `dots`.
void cosine_from_dots(const float* dots, float a_norm, const float* norms,
                      std::span<const uint32_t> slots, float* out);

// cosine_from_dot_rows over consecutive rows, row j's norm at norms[j].
void cosine_from_dot_run(std::span<const float> a, float a_norm, const float* rows, size_t stride,
                         const float* norms, size_t count, float* out);

// Sum of squared byte differences, wrapping in 32 bits. Callers pass codes of equal length;
// should b be shorter, only the common length is read.
uint32_t quantized_l2_sq(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The two forms of each kernel, callable directly so that tests can run both on one machine.
// A wide form may only be called when the matching cpu_has_* answers true.
namespace kernels {

bool cpu_has_avx2_fma();
bool cpu_has_avx2();

float cosine_distance_scalar(std::span<const float> a, std::span<const float> b);
float l2_distance_sq_scalar(std::span<const float> a, std::span<const float> b);
float dot_product_scalar(std::span<const float> a, std::span<const float> b);
uint32_t quantized_l2_sq_scalar(std::span<const uint8_t> a, std::span<const uint8_t> b);

float cosine_distance_wide(std::span<const float> a, std::span<const float> b);
float l2_distance_sq_wide(std::span<const float> a, std::span<const float> b);
float dot_product_wide(std::span<const float> a, std::span<const float> b);
uint32_t quantized_l2_sq_wide(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kernels
}  // namespace qv
