#' Laplace deviates
#'
#' @param n Number of draws.
#' @param scale Scale parameter.
#' @return A double vector of length `n`.
#' @export
rlaplace <- function(n, scale = 1) {
  .Call(`_Quorvantis_rlaplace_cpp`, n, scale)
}
