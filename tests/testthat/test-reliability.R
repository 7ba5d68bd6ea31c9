# Long calls stop on Ctrl-C; odd arguments never bring R down.

interrupt_child <- function(setup, call) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- child_script(c(
    "library(Quorvantis)", setup,
    "set.seed(1)",
    "cat('ready\\n'); flush(stdout())",
    sprintf("r <- tryCatch(%s, interrupt = function(e) 'interrupted')", call),
    "cat('result:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('caught at', format(as.numeric(Sys.time()), nsmall = 3), '\\n')",
    "x <- runif(3); set.seed(1)",
    "cat('fresh draws:', !identical(x, runif(3)), '\\n')"
  ), file.path(dir, "child.R"))
  log <- file.path(dir, "out")
  rscript <- file.path(R.home("bin"), "Rscript")
  driver <- sprintf(paste(
    "%s --vanilla %s > %s 2>&1 & pid=$!",
    "for i in $(seq 600); do grep -q ready %s && break; sleep 0.05; done",
    "sleep 0.3; echo sent at $(date +%%s.%%N); kill -INT $pid; wait $pid; cat %s", sep = "\n"),
    shQuote(rscript), shQuote(script), shQuote(log), shQuote(log), shQuote(log))
  out <- paste(system2("bash", c("-c", shQuote(driver)), stdout = TRUE), collapse = "\n")
  sent <- as.numeric(sub(".*sent at ([0-9.]+).*", "\\1", out))
  caught <- as.numeric(sub(".*caught at ([0-9.]+).*", "\\1", out))
  list(out = out, delay = caught - sent)
}

test_that("long calls stop promptly on an interrupt and keep the generator state", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QV_UNDER_VALGRIND")), "timing under valgrind")
  # the sampler's consumed draws are not handed out again; clipping draws none
  calls <- list(
    list("", "rlaplace(5e8)", "fresh draws: TRUE"),
    list("g <- matrix(1, 1, 4e8)", ".Call('_Quorvantis_clip_gradients_cpp', g, 1, PACKAGE = 'Quorvantis')",
         "fresh draws: FALSE")
  )
  for (call in calls) {
    res <- interrupt_child(call[[1]], call[[2]])
    expect_match(res$out, "result: interrupted")
    # instrumented builds allocate and loop slower; they set a looser bound
    expect_lt(res$delay, as.numeric(Sys.getenv("QV_INTERRUPT_SECONDS", "1")))
    expect_match(res$out, call[[3]])
  }
})

test_that("odd arguments in every pairing give a double result or an Rcpp error", {
  odd <- list(
    NULL, NA, NA_integer_, NA_real_, NA_character_, NA_complex_, NaN, Inf, -Inf,
    1e10, -1e10, .Machine$double.xmax, -1, 0L, 3L, TRUE, "a", 1i, as.raw(7),
    list(1), list(), data.frame(a = 1:2), new.env(), function(x) x, quote(sym),
    quote(f(x)), expression(1), factor("a"), array(1:8, c(2, 2, 2)), numeric(0),
    1:3, matrix(numeric(0), 0, 3), matrix(numeric(0), 3, 0),
    matrix(1:4, 2, dimnames = list(c("a", "b"), c("c", "d"))),
    structure(matrix(c(1, -2, 3, 4), 2), class = "foo", extra = "x"),
    matrix(c(TRUE, NA), 1), matrix("a", 1, 1), matrix(list(1), 1, 1),
    matrix(1i, 1, 1), matrix(as.raw(1:4), 2), matrix(c(NaN, Inf, -Inf, 1e308), 2)
  )
  # the interpreter's own coercion may warn; nothing else may
  expected_warning <- "NAs introduced by coercion|imaginary parts discarded"
  classes <- c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::invalid_argument")
  outcomes <- character(0)
  for (routine in list(clip_routine, laplace_routine)) {
    for (a in odd) {
      for (b in odd) {
        warned <- character(0)
        res <- withCallingHandlers(
          tryCatch(routine(a, b), error = identity),
          warning = function(w) {
            warned <<- c(warned, conditionMessage(w))
            invokeRestart("muffleWarning")
          })
        ok <- if (inherits(res, "error")) {
          inherits(res, "C++Error") && class(res)[1] %in% classes
        } else {
          is.double(res)
        }
        if (!ok || !all(grepl(expected_warning, warned))) {
          outcomes <- c(outcomes, paste(deparse(a)[1], deparse(b)[1], class(res)[1], sep = " / "))
        }
      }
    }
  }
  expect_identical(outcomes, character(0))
  # and R is still fine
  expect_identical(clip_routine(matrix(c(3, 4), 1), 1), matrix(c(0.6000000000000001, 0.8), 1))
  expect_length(rlaplace(10), 10)
  expect_silent(gc())
})

test_that("a time limit reached inside a long call is R's own, catchable error", {
  skip_on_cran()
  calls <- list(
    list("sampler", quote(rlaplace(1e8)), TRUE),
    list("clipping", quote(clip_gradients(g, 1)), FALSE)
  )
  g <- matrix(1, 2, 2e7)
  old <- options(Quorvantis.threads = 1)
  on.exit(options(old))
  for (call in calls) {
    set.seed(1)
    seed <- .Random.seed
    res <- tryCatch({
      setTimeLimit(elapsed = 0.05, transient = TRUE)
      eval(call[[2]])
    }, error = conditionMessage)
    setTimeLimit()
    expect_match(res, "time limit", label = call[[1]])
    expect_identical(try(sum(1:3), silent = TRUE), 6L)
    # draws taken before the stop were saved to the stream
    expect_identical(!identical(.Random.seed, seed), call[[3]], label = call[[1]])
  }
})
