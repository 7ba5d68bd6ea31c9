// Registration and the two .Call wrappers.
//
// Written by hand rather than generated: the routine table lists the sampler
// first, and each wrapper converts its second argument before its first.
// Rcpp's input parameters convert lazily, when the kernel's arguments are
// evaluated, in an order C++ leaves to the compiler (GCC goes right to left,
// clang left to right); the conversions are therefore sequenced explicitly.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "kernels.h"

RcppExport SEXP _Quorvantis_rlaplace_cpp(SEXP nSEXP, SEXP scaleSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<double>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<int>::type n(nSEXP);
    const double scale_value = scale;
    const int n_value = n;
    rcpp_result_gen = Rcpp::wrap(rlaplace_cpp(n_value, scale_value));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _Quorvantis_clip_gradients_cpp(SEXP gradientsSEXP, SEXP max_normSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<double>::type max_norm(max_normSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type gradients(gradientsSEXP);
    const double max_norm_value = max_norm;
    Rcpp::NumericMatrix gradients_value = gradients;
    rcpp_result_gen = Rcpp::wrap(clip_gradients_cpp(gradients_value, max_norm_value));
    return rcpp_result_gen;
    END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_Quorvantis_rlaplace_cpp", (DL_FUNC)&_Quorvantis_rlaplace_cpp, 2},
    {"_Quorvantis_clip_gradients_cpp", (DL_FUNC)&_Quorvantis_clip_gradients_cpp, 2},
    {NULL, NULL, 0}};

RcppExport void R_init_Quorvantis(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
