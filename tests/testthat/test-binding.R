# The boundary with the interpreter: registration, conversion, refusals.

test_that("exactly the two routines are registered, sampler first, dynamic lookup off", {
  routines <- getDLLRegisteredRoutines("Quorvantis")
  calls <- routines$.Call
  expect_identical(names(calls), c("_Quorvantis_rlaplace_cpp", "_Quorvantis_clip_gradients_cpp"))
  expect_identical(vapply(calls, function(r) r$numParameters, 0L, USE.NAMES = FALSE), c(2L, 2L))
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_length(routines$.Fortran, 0)
  expect_false(getLoadedDLLs()[["Quorvantis"]][["dynamicLookup"]])
  for (kernel in c("clip_gradients_cpp", "rlaplace_cpp")) {
    expect_error(.Call(kernel, 1, 1, PACKAGE = "Quorvantis"), "not available")
  }
})

test_that("a wrong number of arguments is refused before the routine runs", {
  expect_error(.Call("_Quorvantis_rlaplace_cpp", 1L, PACKAGE = "Quorvantis"),
               "Incorrect number of arguments \\(1\\), expecting 2")
  expect_error(.Call("_Quorvantis_clip_gradients_cpp", diag(2), 1, 1, PACKAGE = "Quorvantis"),
               "Incorrect number of arguments \\(3\\), expecting 2")
})

test_that("refusals carry Rcpp's class and message; the second argument is checked first", {
  nc <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
  cases <- case_table(c("routine", "a", "b", "class", "message"),
    list("clip: bound of length 2 before a character matrix", clip_routine, "a", c(1, 2), nc, "Expecting a single value: [extent=2]."),
    list("clip: NULL bound", clip_routine, diag(2), NULL, nc, "Expecting a single value: [extent=0]."),
    list("clip: character bound", clip_routine, diag(2), "1", nc, "Not compatible with requested type: [type=character; target=double]."),
    list("clip: data frame", clip_routine, data.frame(a = 1), 1, nc, "Not compatible with requested type: [type=list; target=double]."),
    list("clip: NULL matrix", clip_routine, NULL, 1, nc, "Not compatible with requested type: [type=NULL; target=double]."),
    list("clip: plain vector", clip_routine, c(1, 2, 3), 1, c("Rcpp::not_a_matrix", "C++Error", "error", "condition"), "Not a matrix."),
    list("sampler: scale of length 2 before a character count", laplace_routine, "a", 1:2, nc, "Expecting a single value: [extent=2]."),
    list("sampler: count of length 2", laplace_routine, 1:2, 1, nc, "Expecting a single value: [extent=2]."),
    list("sampler: character count", laplace_routine, "3", 1, nc, "Not compatible with requested type: [type=character; target=integer]."),
    list("sampler: list scale", laplace_routine, 3, list(1), nc, "Not compatible with requested type: [type=list; target=double].")
  )
  for (case in cases) {
    err <- tryCatch(case$routine(case$a, case$b), error = identity)
    expect_identical(class(err), case$class, info = case$label)
    expect_identical(conditionMessage(err), case$message, info = case$label)
    expect_named(unclass(err), c("message", "call", "cppstack"))
    expect_null(err$cppstack)
  }
  expect_identical(tryCatch(clip_routine(1, 1), "C++Error" = function(e) "caught"), "caught")
})

test_that("clipping also loads and saves the generator state", {
  set.seed(3)
  rm(".Random.seed", envir = globalenv())
  clip_routine(diag(2), 1)
  expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("a failed allocation unwinds: the error is R's own and nothing stays held", {
  skip_on_cran()
  skip_on_os("windows")
  # AddressSanitizer reserves terabytes of address space: no cap fits it.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "virtual-memory cap under ASan")
  # 512 MiB of input under a cap that leaves room for it but not for a second
  # copy, measured from what R itself takes here.
  base <- run_child(c("library(Quorvantis)", "cat(grep('^VmSize', readLines('/proc/self/status'), value = TRUE))"))
  base_kb <- as.numeric(gsub("[^0-9]", "", tail(base, 1)))
  out <- run_child(c(
    "library(Quorvantis)",
    "g <- matrix(1, 8192, 8192)",
    "e1 <- tryCatch(.Call('_Quorvantis_clip_gradients_cpp', g, 1, PACKAGE = 'Quorvantis'), error = conditionMessage)",
    "cat('clip:', e1, '\\n')",
    "rm(g); invisible(gc())",
    "cat('held MB:', round(gc()[2, 2]), '\\n')",
    "h <- tryCatch(matrix(2, 8192, 8192), error = function(e) NULL)",
    "cat('realloc ok:', !is.null(h), '\\n'); rm(h); invisible(gc())",
    "set.seed(1); s0 <- .Random.seed",
    "e2 <- tryCatch(.Call('_Quorvantis_rlaplace_cpp', .Machine$integer.max, 1, PACKAGE = 'Quorvantis'), error = conditionMessage)",
    "cat('laplace:', e2, '\\n')",
    "x <- rlaplace(2); cat('seed saved:', !identical(.Random.seed, s0), '\\n')"
  ), ulimit_kb = base_kb + 768 * 1024)
  out <- paste(out, collapse = "\n")
  expect_match(out, "clip: cannot allocate vector of size 512.0 Mb")
  expect_match(out, "laplace: cannot allocate vector of size 16.0 Gb")
  held <- as.numeric(sub(".*held MB: ([0-9]+).*", "\\1", out))
  expect_lt(held, 100)
  expect_match(out, "realloc ok: TRUE")
  expect_match(out, "seed saved: TRUE")
})
