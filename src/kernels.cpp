// Per-row L2 clipping and the Laplace sampler.
//
// Both results are defined to the bit: every sum, product and quotient below
// is one IEEE rounding in a fixed order.  Two consequences shape this file:
//  * no multiply-add may be fused, whatever the user's Makevars say (GCC
//    contracts s + g*g into an FMA by default under -march=native, and the
//    user's CXXFLAGS come after any flag of ours), so the arithmetic helpers
//    switch contraction off themselves;
//  * the traversal order is free as long as each row's own order is kept, so
//    the clipping passes run down the columns (contiguous in R's layout).
#include "kernels.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#define QV_NO_FMA
#elif defined(__GNUC__)
#define QV_NO_FMA __attribute__((optimize("fp-contract=off")))
#else
#define QV_NO_FMA
#endif

namespace {

// How many elements between two looks for a user interrupt.
const R_xlen_t interrupt_every = R_xlen_t(1) << 22;

// Rows per band.  Each pass sweeps whole columns of the band, so reads are
// contiguous; the band's running sums (column 0 of the result) must stay in
// cache while a pass goes over every column.  Shorter, strided bands that
// would keep the band itself cached between the passes measure slower: the
// strided reads defeat prefetching and the TLB.
const R_xlen_t band_max_rows = R_xlen_t(1) << 16;

R_xlen_t band_height(R_xlen_t nrow) {
    return nrow < band_max_rows ? nrow : band_max_rows;
}

// Interpreter allocations must not jump over our destructors: unwind
// protection turns a failed allocation into a C++ exception that releases
// every handle, after which the guard resumes the interpreter's own error.
//
// A large result is fresh memory that the kernel writes in full; first-touch
// page faults on 4 KiB pages cost several times the writing itself, so the
// kernel is asked to back it with transparent huge pages.  Only a hint: the
// values are the same either way.
const std::size_t huge_hint_bytes = std::size_t(1) << 22;

void prefer_huge_pages(double* data, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
    if (bytes < huge_hint_bytes) return;
    const std::uintptr_t page = 4096;
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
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

// Pass 1 over columns [j0, j1) of a band of `rows` rows: sums[i] += g(i, j)^2,
// so each row is summed left to right.  `g` points at the band's first row;
// `ld` is nrow.
QV_NO_FMA void band_sums(const double* g, double* sums, R_xlen_t rows,
                         R_xlen_t j0, R_xlen_t j1, R_xlen_t ld) {
    for (R_xlen_t j = j0; j < j1; ++j) {
        const double* col = g + j * ld;
        for (R_xlen_t i = 0; i < rows; ++i) sums[i] = sums[i] + col[i] * col[i];
    }
}

// Turns each sum into its row's factor, in place.  Ordered comparisons: a
// NaN norm or bound gives 1; the second test keeps zero rows from 0/0 when
// the bound is negative.
QV_NO_FMA void band_factors(double* sums, R_xlen_t rows, double max_norm) {
    for (R_xlen_t i = 0; i < rows; ++i) {
        const double norm = std::sqrt(sums[i]);
        sums[i] = (norm > max_norm && norm > 0.0) ? max_norm / norm : 1.0;
    }
}

// Pass 2 over columns [j0, j1), j0 >= 1: out(i, j) = g(i, j) * factor(i).
// The factors sit in column 0 of the output, which is written last.
QV_NO_FMA void band_scale(const double* g, double* out, R_xlen_t rows,
                          R_xlen_t j0, R_xlen_t j1, R_xlen_t ld) {
    const double* factor = out;
    for (R_xlen_t j = j0; j < j1; ++j) {
        const double* col = g + j * ld;
        double* dst = out + j * ld;
        for (R_xlen_t i = 0; i < rows; ++i) dst[i] = col[i] * factor[i];
    }
}

QV_NO_FMA void band_scale_first(const double* g, double* out, R_xlen_t rows) {
    for (R_xlen_t i = 0; i < rows; ++i) out[i] = g[i] * out[i];
}

// Laplace deviates for draws [from, to): inverse transform of one uniform
// on (-0.5, 0.5) each, drawn and transformed in the same step.
QV_NO_FMA void laplace_fill(double* out, R_xlen_t from, R_xlen_t to, double m) {
    for (R_xlen_t k = from; k < to; ++k) {
        double r;
        do {
            r = unif_rand();
        } while (r <= 0.0 || r >= 1.0);
        const double u = r - 0.5;
        const double a = std::fabs(u);
        const double t = 1.0 - (a + a);
        const double L = std::log(t);
        const double s = static_cast<double>((u > 0.0) - (u < 0.0));
        out[k] = (s * m) * L;
    }
}

}  // namespace

Rcpp::NumericMatrix clip_gradients_cpp(Rcpp::NumericMatrix gradients, double max_norm) {
    const int nrow = gradients.nrow();
    const int ncol = gradients.ncol();
    Rcpp::NumericMatrix out = new_matrix(nrow, ncol);
    if (nrow <= 0 || ncol <= 0) return out;

    const R_xlen_t ld = nrow;
    const R_xlen_t nc = ncol;
    const double* g = gradients.begin();
    double* o = out.begin();
    const R_xlen_t band = band_height(ld);
    // Columns between two interrupt checks; a wide band is checked mid-pass.
    R_xlen_t chunk = interrupt_every / band;
    if (chunk < 1) chunk = 1;
    R_xlen_t since_check = 0;
    auto progress = [&since_check](R_xlen_t elements) {
        since_check += elements;
        if (since_check >= interrupt_every) {
            since_check = 0;
            Rcpp::checkUserInterrupt();
        }
    };
    for (R_xlen_t i0 = 0; i0 < ld; i0 += band) {
        const R_xlen_t rows = (ld - i0 < band) ? ld - i0 : band;
        const double* gb = g + i0;
        double* ob = o + i0;
        for (R_xlen_t i = 0; i < rows; ++i) ob[i] = 0.0;
        for (R_xlen_t j0 = 0; j0 < nc; j0 += chunk) {
            const R_xlen_t j1 = (nc - j0 < chunk) ? nc : j0 + chunk;
            band_sums(gb, ob, rows, j0, j1, ld);
            progress(rows * (j1 - j0));
        }
        band_factors(ob, rows, max_norm);
        for (R_xlen_t j0 = 1; j0 < nc; j0 += chunk) {
            const R_xlen_t j1 = (nc - j0 < chunk) ? nc : j0 + chunk;
            band_scale(gb, ob, rows, j0, j1, ld);
            progress(rows * (j1 - j0));
        }
        band_scale_first(gb, ob, rows);
    }
    return out;
}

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
        if (to < len) Rcpp::checkUserInterrupt();
    }
    return out;
}
