# Which environment variables the thread rule reads.
thread_vars <- c("QUORVANTIS_NUM_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_")

# Runs `code` with the option and the variables as given (NA: unset), then
# puts them back.
with_thread_settings <- function(option, vars, code) {
  old_opt <- options(Quorvantis.threads = option)
  old_env <- Sys.getenv(thread_vars, unset = NA)
  on.exit({
    options(old_opt)
    for (v in thread_vars) if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
  })
  Sys.unsetenv(thread_vars)
  set <- vars[!is.na(vars)]
  if (length(set)) do.call(Sys.setenv, as.list(set))
  force(code)
}

test_that("the thread count follows the option, then our variable, then OpenMP's, capped by the limit", {
  skip_if_compiled_only()
  cases <- case_table(
    c("option", "vars", "expected"),
    list("option over both variables", 3, c(QUORVANTIS_NUM_THREADS = "5", OMP_NUM_THREADS = "6"), 3L),
    list("our variable over OpenMP's", NULL, c(QUORVANTIS_NUM_THREADS = "5", OMP_NUM_THREADS = "6"), 5L),
    list("OMP_NUM_THREADS = 1 is kept", NULL, c(OMP_NUM_THREADS = "1"), 1L),
    list("first level of an OpenMP list", NULL, c(OMP_NUM_THREADS = "2,1"), 2L),
    list("blanks around a variable", NULL, c(QUORVANTIS_NUM_THREADS = " 4 "), 4L),
    list("empty variable is unset", NULL, c(QUORVANTIS_NUM_THREADS = "", OMP_NUM_THREADS = "3"), 3L),
    list("limit caps the option", 9, c(OMP_THREAD_LIMIT = "2"), 2L),
    list("limit caps a variable", NULL, c(QUORVANTIS_NUM_THREADS = "8", OMP_THREAD_LIMIT = " 3"), 3L),
    list("limit above the count", 2L, c(OMP_THREAD_LIMIT = "16"), 2L)
  )
  for (case in cases) {
    expect_identical(with_thread_settings(case$option, case$vars, quorvantis_threads()), case$expected,
                     label = case$label)
  }
  # the default: half the processors, at most 2 under R CMD check
  n <- with_thread_settings(NULL, c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), quorvantis_threads())
  expect_true(n %in% 1:2)
  expect_true(with_thread_settings(NULL, c(`_R_CHECK_LIMIT_CORES_` = "false"), quorvantis_threads()) >= n)
})

test_that("bad thread settings are errors that show the value", {
  skip_if_compiled_only()
  cases <- case_table(
    c("option", "vars", "message"),
    list("zero", 0, NA, "option `Quorvantis.threads` must be a whole number from 1 to 1024, not 0"),
    list("fraction", 2.5, NA, "not 2.5"),
    list("factor", factor("8"), NA, "not a factor"),
    list("classed number", whole_number(4), NA, "not an object of class \"qv_whole\""),
    list("string", "4", NA, "not \"4\""),
    list("two values", c(2, 4), NA, "not a double vector of length 2"),
    list("word in ours", NULL, c(QUORVANTIS_NUM_THREADS = "many"),
         "environment variable QUORVANTIS_NUM_THREADS must be a whole number from 1 to 1024, not \"many\""),
    list("too many", NULL, c(QUORVANTIS_NUM_THREADS = "2000"), "not \"2000\""),
    list("inner blank", NULL, c(OMP_NUM_THREADS = "4 2"), "OMP_NUM_THREADS .* not \"4 2\""),
    list("bad limit", 2, c(OMP_THREAD_LIMIT = "-1"), "OMP_THREAD_LIMIT .* not \"-1\"")
  )
  for (case in cases) {
    expect_error(with_thread_settings(case$option, case$vars, quorvantis_threads()), case$message,
                 label = case$label)
  }
})

test_that("quorvantis_threads(n) sets the count and returns the old one invisibly", {
  skip_if_compiled_only()
  with_thread_settings(NULL, c(QUORVANTIS_NUM_THREADS = "5"), {
    expect_invisible(quorvantis_threads(2))
    expect_identical(getOption("Quorvantis.threads"), 2L)
    expect_identical(quorvantis_threads(NULL), 2L)
    expect_null(getOption("Quorvantis.threads"))
    expect_identical(quorvantis_threads(), 5L)
    expect_error(quorvantis_threads(0), "`n` must be a whole number from 1 to 1024, or NULL, not 0")
    expect_error(quorvantis_threads(factor(2)), "not a factor")
  })
})

test_that("a large call follows the rule, and refuses a bad setting before writing", {
  g <- matrix(1, 1024, 256)
  with_thread_settings(0, NA, expect_error(clip_routine(g, 1), "must be a whole number from 1 to 1024, not 0"))
  # a small call never needs the count
  with_thread_settings(0, NA, expect_bits(clip_routine(diag(2), 0.5), diag(0.5, 2)))
  out <- run_child(c("library(Quorvantis)", "g <- matrix(1, 1024, 256)",
                     "a <- clip_gradients(g, 1); options(Quorvantis.threads = 1)",
                     "cat('same:', identical(a, clip_gradients(g, 1)), quorvantis_threads(NULL) == 1, '\\n')",
                     "Sys.setenv(QUORVANTIS_NUM_THREADS = 'many')",
                     "cat(tryCatch(clip_gradients(g, 1), error = conditionMessage), '\\n')"),
                   env = c(QUORVANTIS_NUM_THREADS = "3"))
  expect_match(paste(out, collapse = "\n"), "same: TRUE TRUE")
  expect_match(paste(out, collapse = "\n"), "QUORVANTIS_NUM_THREADS must be .*not \"many\"")
})

test_that("workers need no more stack than OpenMP may give them", {
  skip_on_os("windows")
  # each row's norm is 10 (200 for the wide shape): factor 0.1 (0.005) times 1
  out <- run_child(c("library(Quorvantis)", "options(Quorvantis.threads = 2)",
                     "a <- clip_gradients(matrix(1, 40000, 100), 1)",
                     "options(Quorvantis.threads = 4)",
                     "b <- clip_gradients(matrix(1, 256, 40000), 1)",
                     "cat('ok:', identical(a, matrix(0.1, 40000, 100)), identical(b, matrix(0.005, 256, 40000)), '\\n')"),
                   env = c(OMP_STACKSIZE = "64K"), timeout = 120)
  expect_match(paste(out, collapse = "\n"), "ok: TRUE TRUE")
})

test_that("clipping in forked children after a threaded call returns the parent's bits", {
  skip_on_os("windows")
  # a hang must fail the test, not stall the suite: the whole child is timed
  out <- run_child(c(
    "library(Quorvantis)", "set.seed(3); g <- matrix(rnorm(2e6), 2e5, 10) * rexp(2e5)",
    "quorvantis_threads(4); a <- clip_gradients(g, 1)",
    # one child per task; two at a time where R CMD check limits the cores
    "limit <- tolower(Sys.getenv('_R_CHECK_LIMIT_CORES_'))",
    "cores <- if (nzchar(limit) && limit != 'false') 2 else 4",
    "kids <- parallel::mclapply(1:4, function(i) {",
    "  if (i == 4) quorvantis_threads(4)  # a count set in the child stays at one thread",
    "  list(clip_gradients(g, 1), quorvantis_threads())",
    "}, mc.cores = cores, mc.preschedule = FALSE)",
    "cat('same:', vapply(kids, function(k) identical(k[[1]], a), NA), '\\n')",
    "cat('threads:', vapply(kids, `[[`, 0L, 2), quorvantis_threads(), '\\n')"),
    timeout = 120)
  out <- paste(out, collapse = "\n")
  expect_match(out, "same: TRUE TRUE TRUE TRUE")
  expect_match(out, "threads: 1 1 1 1 4")
})

# A shared object of our own whose routine runs an OpenMP region of four
# threads, as another package's library may; NULL where it cannot be built.
omp_region_library <- function() {
  dir <- tempfile("omp-region")
  dir.create(dir)
  writeLines(c("#include <omp.h>", "void region(int *n) {", "  int k = 0;",
               "#pragma omp parallel num_threads(4)", "  {", "#pragma omp atomic", "    k++;", "  }",
               "  *n = k;", "}"), file.path(dir, "region.c"))
  writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"),
             file.path(dir, "Makevars"))
  cmd <- sprintf("cd %s && %s CMD SHLIB region.c", shQuote(dir), shQuote(file.path(R.home("bin"), "R")))
  status <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = FALSE, stderr = FALSE))
  lib <- file.path(dir, paste0("region", .Platform$dynlib.ext))
  if (identical(status, 0L) && file.exists(lib)) lib else NULL
}

# The package loaded only in mclapply() children, after the parent ran
# `before`: the children's counts, and whether they clipped as long-hand does.
load_in_children <- function(before = character()) {
  out <- run_child(c(before,
    "set.seed(5); g <- matrix(rnorm(256 * 4096), 256) * rexp(256)",
    "s <- numeric(256); for (j in 1:4096) s <- s + g[, j] * g[, j]",
    "norm <- sqrt(s); ref <- g * ifelse(norm > 64, 64 / norm, 1)",
    "kids <- parallel::mclapply(1:2, function(i) {",
    "  library(Quorvantis); paste(quorvantis_threads(), identical(clip_gradients(g, 64), ref))",
    "}, mc.cores = 2)",
    "cat('in parent:', 'Quorvantis' %in% loadedNamespaces(), '\\n')",
    "cat('children:', unlist(kids), '\\n')"),
    env = c(QUORVANTIS_NUM_THREADS = "4"), timeout = 60)
  paste(out, collapse = "\n")
}

test_that("a child that loads the package itself runs on one thread, after the parent's own OpenMP region", {
  skip_on_os("windows")
  lib <- omp_region_library()
  skip_if(is.null(lib), "no C compiler with OpenMP")
  # the parent's team was left behind by the fork: a child that used it hung
  out <- load_in_children(sprintf("dyn.load('%s'); cat('region:', .C('region', n = 0L)$n, '\\n')", lib))
  expect_match(out, "region: 4")
  expect_match(out, "in parent: FALSE")
  expect_match(out, "children: 1 TRUE 1 TRUE")
})

test_that("a child that loads the package itself runs on one thread", {
  skip_on_os("windows")
  out <- load_in_children()
  expect_match(out, "in parent: FALSE")
  expect_match(out, "children: 1 TRUE 1 TRUE")
})
