#' Quorvantis: exact, fast gradient clipping and Laplace noise
#'
#' Two compiled routines for differentially private learning in R, and the
#' R functions around them:
#'
#' * [clip_gradients()] bounds the L2 norm of every row of a matrix of
#'   per-example gradients;
#' * [rlaplace()] draws Laplace noise from R's own seeded generator, with
#'   [dlaplace()], [plaplace()] and [qlaplace()] completing the family in base
#'   R's style;
#' * [laplace_sum_scale()] gives the noise scale for a privacy budget.
#'
#' Both computations are defined to the bit (fixed summation order, one
#' rounding per step, no fused multiply-adds under any compiler flags) and run
#' at memory speed. The worked example, private logistic regression, is the
#' vignette `vignette("private-training", package = "Quorvantis")` and the
#' demo `demo("private-training", package = "Quorvantis")`.
#'
#' The sampler uses R's non-cryptographic generator and a floating-point
#' inverse transform: right for simulation and research, not hardened for
#' releasing real private data (see [rlaplace()]).
#'
#' @keywords internal
#' @useDynLib Quorvantis, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
