# The compiled routines, called the way the package's R code calls them but
# without the R-level checks in front.
clip_routine <- function(gradients, max_norm) {
  .Call("_Quorvantis_clip_gradients_cpp", gradients, max_norm, PACKAGE = "Quorvantis")
}
laplace_routine <- function(n, scale) {
  .Call("_Quorvantis_rlaplace_cpp", n, scale, PACKAGE = "Quorvantis")
}

# identical() treats 0 and -0 as equal; results are defined down to the sign
# of their zeros.
negative_zero <- function(x) !is.na(x) & x == 0 & 1 / x < 0
expect_bits <- function(object, expected) {
  same_values <- identical(object, expected)
  same_zeros <- identical(negative_zero(object), negative_zero(expected))
  if (length(expected) <= 20) {
    expect_identical(object, expected)
    expect_identical(negative_zero(object), negative_zero(expected))
  } else {
    # waldo's diff of a large object takes minutes: report a count instead
    differ <- if (length(object) == length(expected)) {
      sum(!(object == expected | (is.na(object) & is.na(expected))), na.rm = TRUE)
    } else NA
    expect(same_values && same_zeros,
           sprintf("not bit-identical (%s of %d elements differ; attributes %s)", differ,
                   length(expected),
                   if (identical(attributes(object), attributes(expected))) "equal" else "differ"))
  }
}

# The inverse transform written long-hand in R from the same uniforms.
laplace_reference <- function(u, scale) {
  (sign(u) * -scale) * log(1 - (abs(u) + abs(u)))
}

# Clipping written long-hand: each row's squares summed left to right, one
# factor per row, one product per element.
clip_reference <- function(g, max_norm) {
  s <- numeric(nrow(g))
  for (j in seq_len(ncol(g))) s <- s + g[, j] * g[, j]
  norm <- sqrt(s)
  factor <- ifelse(!is.na(norm) & norm > max_norm & norm > 0, max_norm / norm, 1)
  out <- g * factor
  attributes(out) <- list(dim = dim(g))
  out
}

# Writes R code to a script for a child Rscript that sees the same libraries.
child_script <- function(code, path = tempfile(fileext = ".R")) {
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), code), path)
  path
}

# Runs R code in a child Rscript; returns its output lines.  `ulimit_kb`
# caps the child's virtual memory.
run_child <- function(code, ulimit_kb = NULL) {
  script <- child_script(code)
  on.exit(unlink(script))
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- paste(rscript, "--vanilla", shQuote(script), "2>&1")
  if (!is.null(ulimit_kb)) cmd <- sprintf("ulimit -v %d && exec %s", as.integer(ulimit_kb), cmd)
  suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
}
