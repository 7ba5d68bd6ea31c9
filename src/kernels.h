// The two computations, as the routines' wrappers see them.
#ifndef QUORVANTIS_KERNELS_H
#define QUORVANTIS_KERNELS_H

#include <Rcpp.h>

Rcpp::NumericMatrix clip_gradients_cpp(Rcpp::NumericMatrix gradients, double max_norm);
Rcpp::NumericVector rlaplace_cpp(int n, double scale);

#endif
