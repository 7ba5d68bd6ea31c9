#' Quorvantis: exact, fast gradient clipping and Laplace noise
#'
#' Two compiled routines for differentially private learning in R:
#' [clip_gradients()] bounds the L2 norm of every row of a matrix of
#' per-example gradients, and [rlaplace()] draws Laplace noise from R's own
#' seeded generator.
#'
#' @keywords internal
#' @useDynLib Quorvantis, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
