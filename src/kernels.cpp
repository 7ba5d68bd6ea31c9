// Per-row L2 clipping and the Laplace sampler.
//
// Both results are defined to the bit: every sum, product and quotient below
// is one IEEE rounding in a fixed order, whatever flags the user compiles
// with (their CXXFLAGS come after ours, so flags cannot protect us):
//  * precise floating point is switched on for this file by pragma, and every
//    product that meets an addition passes through QV_ROUNDED, an empty asm
//    that forces the rounded value into a register: clang ignores pragmas
//    under -ffp-contract=fast, and no compiler fuses across the barrier;
//  * the traversal order is free as long as each row's own order is kept, so
//    the passes run down the columns (contiguous in R's layout) on bands of
//    rows, several rows per vector lane, several bands per thread.
#include "kernels.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__clang__)
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off")
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define QV_ROUNDED(v) __asm__("" : "+x"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define QV_ROUNDED(v) __asm__("" : "+w"(v))
#else
#define QV_ROUNDED(v) ((void)0)
#endif

namespace {

// ---- vectors ---------------------------------------------------------------
// GCC and clang vector extensions: one lane per row; plain loops elsewhere.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__SSE2__))
#define QV_VECTORS 1
#if defined(__AVX__)
typedef double vec __attribute__((vector_size(32)));
#else
typedef double vec __attribute__((vector_size(16)));
#endif
const R_xlen_t lanes = sizeof(vec) / sizeof(double);
inline vec load(const double* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, vec v) { std::memcpy(p, &v, sizeof v); }
#else
#define QV_VECTORS 0
const R_xlen_t lanes = 1;
#endif

inline double square(double x) {
    double p = x * x;
    QV_ROUNDED(p);
    return p;
}

// ---- memory ----------------------------------------------------------------
// Interpreter allocations must not jump over our destructors: unwind
// protection turns a failed allocation into a C++ exception that releases
// every handle, after which the guard resumes the interpreter's own error.
//
// A large result is fresh memory that the kernel writes in full; first-touch
// page faults on small pages cost several times the writing itself, so the
// kernel is asked to back it with transparent huge pages.  Only a hint, and
// only on whole pages inside the result: the values are the same either way.
const std::size_t huge_hint_bytes = std::size_t(1) << 22;

void prefer_huge_pages(double* data, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
    if (bytes < huge_hint_bytes) return;
    static const long sys_page = sysconf(_SC_PAGESIZE);
    if (sys_page <= 0) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sys_page);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (begin + page - 1) / page * page;
    const std::uintptr_t to = (begin + bytes) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)n;
#endif
}

Rcpp::NumericMatrix new_matrix(int nrow, int ncol) {
    Rcpp::NumericMatrix out(Rcpp::unwindProtect(
        [nrow, ncol]() { return Rf_allocMatrix(REALSXP, nrow, ncol); }));
    prefer_huge_pages(out.begin(), out.size());
    return out;
}

Rcpp::NumericVector new_vector(R_xlen_t n) {
    Rcpp::NumericVector out(Rcpp::unwindProtect(
        [n]() { return Rf_allocVector(REALSXP, n); }));
    prefer_huge_pages(out.begin(), n);
    return out;
}

// ---- interrupts ------------------------------------------------------------
// How many elements between two looks for a user interrupt.
const R_xlen_t interrupt_every = R_xlen_t(1) << 22;

// R's own check, with its jump caught: whatever R raises there (an interrupt,
// a time limit, an error from a handler) unwinds our scope first and is then
// resumed as itself by the call guard.
void check_interrupt() {
    Rcpp::unwindProtect([]() {
        R_CheckUserInterrupt();
        return R_NilValue;
    });
}

// ---- clipping --------------------------------------------------------------
// Rows per band: the band's sums sit on the stack, one lane per row.
const R_xlen_t band_rows = 512;

struct Band {
    const double* g;  // first row of the band in column 0 of the input
    double* out;      // the same place in the result
    R_xlen_t rows;
    R_xlen_t ld;      // nrow
    R_xlen_t ncol;
};

// sums[i] += g(i, j0)^2 + ... + g(i, j1 - 1)^2, left to right within each row.
void band_sums(const Band& b, double* __restrict sums, R_xlen_t j0, R_xlen_t j1) {
    R_xlen_t j = j0;
    // four columns per sweep: the sums are loaded and stored a quarter as often
    for (; j + 4 <= j1; j += 4) {
        const double* __restrict c0 = b.g + j * b.ld;
        const double* __restrict c1 = c0 + b.ld;
        const double* __restrict c2 = c1 + b.ld;
        const double* __restrict c3 = c2 + b.ld;
        R_xlen_t i = 0;
#if QV_VECTORS
        for (; i + lanes <= b.rows; i += lanes) {
            vec x0 = load(c0 + i), x1 = load(c1 + i), x2 = load(c2 + i), x3 = load(c3 + i);
            vec p0 = x0 * x0, p1 = x1 * x1, p2 = x2 * x2, p3 = x3 * x3;
            QV_ROUNDED(p0);
            QV_ROUNDED(p1);
            QV_ROUNDED(p2);
            QV_ROUNDED(p3);
            vec s = load(sums + i);
            s = s + p0;
            s = s + p1;
            s = s + p2;
            s = s + p3;
            store(sums + i, s);
        }
#endif
        for (; i < b.rows; ++i) {
            double s = sums[i];
            s = s + square(c0[i]);
            s = s + square(c1[i]);
            s = s + square(c2[i]);
            s = s + square(c3[i]);
            sums[i] = s;
        }
    }
    for (; j < j1; ++j) {
        const double* __restrict c = b.g + j * b.ld;
        R_xlen_t i = 0;
#if QV_VECTORS
        for (; i + lanes <= b.rows; i += lanes) {
            vec x = load(c + i);
            vec p = x * x;
            QV_ROUNDED(p);
            store(sums + i, load(sums + i) + p);
        }
#endif
        for (; i < b.rows; ++i) sums[i] = sums[i] + square(c[i]);
    }
}

// Turns each sum into its row's factor, in place, and lists the rows whose
// sum left the normal range (+Inf, or below DBL_MIN): their norm may be
// wrong and is looked at again.  Ordered comparisons: a NaN norm or bound
// gives 1; the second test keeps zero rows from 0/0 when the bound is
// negative.
R_xlen_t band_factors(double* sums, R_xlen_t rows, double max_norm, int* odd) {
    R_xlen_t n_odd = 0;
    for (R_xlen_t i = 0; i < rows; ++i) {
        const double s = sums[i];
        if (s > DBL_MAX || s < DBL_MIN) odd[n_odd++] = static_cast<int>(i);
        const double norm = std::sqrt(s);
        sums[i] = (norm > max_norm && norm > 0.0) ? max_norm / norm : 1.0;
    }
    return n_odd;
}

// out(i, j) = g(i, j) * factor(i) for columns [j0, j1).
void band_scale(const Band& b, const double* __restrict factor, R_xlen_t j0, R_xlen_t j1) {
    for (R_xlen_t j = j0; j < j1; ++j) {
        const double* __restrict c = b.g + j * b.ld;
        double* __restrict d = b.out + j * b.ld;
        R_xlen_t i = 0;
#if QV_VECTORS
        for (; i + lanes <= b.rows; i += lanes) store(d + i, load(c + i) * load(factor + i));
#endif
        for (; i < b.rows; ++i) d[i] = c[i] * factor[i];
    }
}

// A finite, non-zero row whose sum of squares overflowed or underflowed:
// its norm is taken again on the row scaled by 2^-k (exact), so that its
// largest entry lies in [1, 2).  If it is clipped, each output is
// (g * 2^-k) * (max_norm / norm_k): the scaling is exact, so this is one
// rounding of g times the factor max_norm / (norm_k * 2^k) -- the usual
// factor-then-product rule, without the factor or the norm ever leaving the
// range of doubles.  Rows with an infinite or NaN entry, and zero rows, keep
// the result already written.
void rescue_row(const Band& b, R_xlen_t i, double max_norm) {
    const double* g = b.g + i;
    double big = 0.0;
    for (R_xlen_t j = 0; j < b.ncol; ++j) {
        const double a = std::fabs(g[j * b.ld]);
        if (!(a <= DBL_MAX)) return;  // Inf or NaN
        if (a > big) big = a;
    }
    if (big == 0.0) return;
    const int k = std::ilogb(big);
    double s = 0.0;
    for (R_xlen_t j = 0; j < b.ncol; ++j) s = s + square(std::scalbn(g[j * b.ld], -k));
    const double norm_k = std::sqrt(s);
    double* out = b.out + i;
    // norm_k * 2^k > max_norm, compared where neither side can overflow
    if (norm_k > std::scalbn(max_norm, -k)) {
        const double factor_k = max_norm / norm_k;
        for (R_xlen_t j = 0; j < b.ncol; ++j) out[j * b.ld] = std::scalbn(g[j * b.ld], -k) * factor_k;
    } else {
        for (R_xlen_t j = 0; j < b.ncol; ++j) out[j * b.ld] = g[j * b.ld];
    }
}

// One band, both passes.  On the main thread a band wider than the
// interrupt interval is checked between column chunks; workers never call R.
void clip_band(const Band& b, double max_norm, bool main_thread) {
    double factor[band_rows];
    int odd[band_rows];
    R_xlen_t step = b.ncol;
    if (main_thread && b.rows * b.ncol > interrupt_every) {
        step = interrupt_every / b.rows;
        if (step < 1) step = 1;
    }
    for (R_xlen_t i = 0; i < b.rows; ++i) factor[i] = 0.0;
    for (R_xlen_t j0 = 0; j0 < b.ncol; j0 += step) {
        const R_xlen_t j1 = (b.ncol - j0 < step) ? b.ncol : j0 + step;
        band_sums(b, factor, j0, j1);
        if (j1 < b.ncol) check_interrupt();
    }
    const R_xlen_t n_odd = band_factors(factor, b.rows, max_norm, odd);
    for (R_xlen_t j0 = 0; j0 < b.ncol; j0 += step) {
        const R_xlen_t j1 = (b.ncol - j0 < step) ? b.ncol : j0 + step;
        band_scale(b, factor, j0, j1);
        if (j1 < b.ncol) check_interrupt();
    }
    for (R_xlen_t k = 0; k < n_odd; ++k) rescue_row(b, odd[k], max_norm);
}

}  // namespace

Rcpp::NumericMatrix clip_gradients_cpp(Rcpp::NumericMatrix gradients, double max_norm) {
    const int nrow = gradients.nrow();
    const int ncol = gradients.ncol();
    // A damaged object (say from a crafted file) can carry a dim that R's own
    // setters would refuse; nothing may be read before it is checked.
    const R_xlen_t len = Rf_xlength(gradients);
    if (nrow < 0 || ncol < 0 || static_cast<R_xlen_t>(nrow) * ncol != len) {
        throw std::invalid_argument(
            "invalid 'gradients': dim " + std::string(nrow == NA_INTEGER ? "NA" : std::to_string(nrow)) +
            " x " + std::string(ncol == NA_INTEGER ? "NA" : std::to_string(ncol)) + " but " +
            std::to_string(static_cast<long long>(len)) + " elements; expected nrow x ncol elements");
    }
    Rcpp::NumericMatrix out = new_matrix(nrow, ncol);
    if (nrow == 0 || ncol == 0) return out;

    Band b;
    b.ld = nrow;
    b.ncol = ncol;
    const double* g = gradients.begin();
    double* o = out.begin();
    // Bands between two interrupt checks.
    R_xlen_t chunk = interrupt_every / (band_rows * b.ncol);
    if (chunk < 1) chunk = 1;
    const R_xlen_t n_bands = (b.ld + band_rows - 1) / band_rows;
    for (R_xlen_t k0 = 0; k0 < n_bands; k0 += chunk) {
        const R_xlen_t k1 = (n_bands - k0 < chunk) ? n_bands : k0 + chunk;
        for (R_xlen_t k = k0; k < k1; ++k) {
            const R_xlen_t i0 = k * band_rows;
            b.rows = (b.ld - i0 < band_rows) ? b.ld - i0 : band_rows;
            b.g = g + i0;
            b.out = o + i0;
            clip_band(b, max_norm, true);
        }
        if (k1 < n_bands) check_interrupt();
    }
    return out;
}

namespace {

// Laplace deviates for draws [from, to): inverse transform of one uniform
// on (-0.5, 0.5) each, drawn and transformed in the same step.
void laplace_fill(double* out, R_xlen_t from, R_xlen_t to, double m) {
    for (R_xlen_t k = from; k < to; ++k) {
        double r;
        do {
            r = unif_rand();
        } while (r <= 0.0 || r >= 1.0);
        const double u = r - 0.5;
        const double a = std::fabs(u);
        double twice = a + a;
        QV_ROUNDED(twice);
        const double t = 1.0 - twice;
        const double L = std::log(t);
        double sm = static_cast<double>((u > 0.0) - (u < 0.0)) * m;
        QV_ROUNDED(sm);
        out[k] = sm * L;
    }
}

}  // namespace

Rcpp::NumericVector rlaplace_cpp(int n, double scale) {
    // A negative count (NA is the most negative int) must not reach the
    // allocator: refuse it while the random-number scope can still close.
    if (n < 0) {
        throw std::invalid_argument(
            n == NA_INTEGER ? std::string("invalid 'n': NA; expected a non-negative count")
                            : "invalid 'n': " + std::to_string(n) +
                                  "; expected a non-negative count");
    }
    const R_xlen_t len = n;
    Rcpp::NumericVector out = new_vector(len);
    double* o = out.begin();
    const double m = -scale;
    for (R_xlen_t from = 0; from < len; from += interrupt_every) {
        const R_xlen_t to = (len - from < interrupt_every) ? len : from + interrupt_every;
        laplace_fill(o, from, to, m);
        if (to < len) check_interrupt();
    }
    return out;
}
