#' Quorvantis: differentially private learning with exact clipping and tight accounting
#'
#' Two compiled routines for differentially private learning in R, and the
#' R functions around them:
#'
#' * [clip_gradients()] bounds the L2 norm of every row of a matrix of
#'   per-example gradients, on several threads with the same bits;
#' * [rlaplace()] draws Laplace noise from R's own seeded generator, with
#'   [dlaplace()], [plaplace()] and [qlaplace()] completing the family in
#'   base R's style;
#' * [privacy_epsilon()] and [noise_multiplier()] account for Gaussian and
#'   Laplace noise with Poisson subsampling and phases, by privacy loss
#'   distributions (the default) or Rényi differential privacy;
#'   [laplace_sum_scale()] gives the Laplace scale of basic composition;
#' * [laplace_mechanism()] and [gaussian_mechanism()] release values with
#'   discrete Laplace or Gaussian noise on a power-of-two grid, drawn from
#'   the system's secure random source;
#' * [dp_sgd()] trains any model by differentially private SGD on those
#'   pieces, and [dp_glm()] fits logistic, linear and Poisson regressions
#'   with it in one call, with public bounds in the data's own units and
#'   the methods of [glm()] ([their page][dp_glm-methods]); a fit carries nothing of
#'   its data but its coefficients.
#'
#' Both computations are defined to the bit (fixed summation order, one
#' rounding per step, no fused multiply-adds under any compiler flags). The
#' worked example, [dp_glm()] beside glm(), lm() and DPpack, is the vignette
#' `vignette("private-training", package = "Quorvantis")` and the demo
#' `demo("private-training", package = "Quorvantis")`.
#'
#' [rlaplace()] uses R's non-cryptographic generator and a floating-point
#' inverse transform: right for simulation and research, not hardened for
#' releasing real private data; [laplace_mechanism()] and
#' [gaussian_mechanism()] are.
#'
#' @keywords internal
#' @useDynLib Quorvantis, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
