# Installs the packages this tree needs that are missing, from the
# repositories R is configured with.  Rcpp is always needed; arguments name
# extra groups:
#   setup  knitr, which tools/setup.R needs to build the vignette
#   test   testthat for the test suite, Rmpfr for its exact references,
#          generics for the tidy() and glance() methods
#          (Rmpfr needs the GMP and MPFR libraries)
#   check  what R CMD check needs: the vignette's knitr, the suggested
#          fallback random source openssl (which needs OpenSSL's headers),
#          and the other suggested packages
#   docs   roxygen2, which writes man/ and NAMESPACE
#   bench  the benchmark's timing package and peers, and the data and peer
#          packages of bench/fit.R (MASS, mlbench, nnet, PrivateLR)
#   outofcore  DBI and duckdb, for dp_glm() on a table or a Parquet file
#          (duckdb builds from source in about 20 minutes on 2 cores)
#   peer   DPpack, the worked example's peer (bench/example.R; R CMD check
#          wants it too, as a suggested package)
# Sourced by tools/setup.R and bench/run.R, which call the functions below.
wanted <- list(
  core = c(Rcpp = "1.0.10"),
  setup = c(knitr = "1.22"),
  test = c(testthat = "3.0.0", Rmpfr = "0.8-0", generics = "0.1.0"),
  check = c(knitr = "1.22", openssl = "2.0.0", DPpack = "0.1.0", MASS = "7.3-50", mlbench = "2.1-1",
            nnet = "7.3-12", PrivateLR = "1.2-21"),
  docs = c(roxygen2 = "7.2.0"),
  bench = c(bench = "1.1.0", extraDistr = "1.9.0", VGAM = "1.1-0", MASS = "7.3-50", mlbench = "2.1-1",
            nnet = "7.3-12", PrivateLR = "1.2-21"),
  peer = c(DPpack = "0.1.0"),
  outofcore = c(DBI = "1.1.0", duckdb = "0.9.0")
)

# The first library on the path, or the user's own when that is not
# writable.  For root the first is often the system's library.
target_library <- function() {
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  lib
}

# Packages built side by side: the Ncpus option or environment variable
# when set, else all cores but one.
install_ncpus <- function() {
  given <- suppressWarnings(as.integer(getOption("Ncpus", Sys.getenv("Ncpus", ""))))
  if (length(given) == 1L && !is.na(given) && given >= 1L) return(given)
  max(1L, parallel::detectCores() - 1L)
}

# Compiled sources built side by side within a package (duckdb's build is
# most of a fresh machine's set-up): up to 8 make jobs unless MAKEFLAGS is
# set.  Sets it for the calling function's frame and undoes it on exit.
make_jobs <- function(frame = parent.frame()) {
  if (nzchar(Sys.getenv("MAKEFLAGS"))) return(Sys.getenv("MAKEFLAGS"))
  Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, min(8L, parallel::detectCores()))))
  do.call(on.exit, list(quote(Sys.unsetenv("MAKEFLAGS")), add = TRUE), envir = frame)
  Sys.getenv("MAKEFLAGS")
}

install_missing <- function(groups = character(0)) {
  need <- unlist(unname(wanted[c("core", intersect(groups, names(wanted)))]))
  missing <- names(need)[!vapply(names(need), function(p) {
    requireNamespace(p, quietly = TRUE) && utils::packageVersion(p) >= need[[p]]
  }, logical(1))]
  if (!length(missing)) return(invisible())
  repos <- getOption("repos")
  if (!length(repos) || all(repos %in% c("", "@CRAN@"))) {
    stop("no package repository is configured; set options(repos = ...) and retry: ",
         paste(missing, collapse = ", "), call. = FALSE)
  }
  lib <- target_library()
  ncpus <- install_ncpus()
  jobs <- make_jobs()
  message(sprintf("installing %s into %s, %d at a time (make: %s)", paste(missing, collapse = ", "), lib,
                  ncpus, jobs))
  utils::install.packages(missing, lib = lib, Ncpus = ncpus)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}

if (sys.nframe() == 0L) install_missing(commandArgs(trailingOnly = TRUE))
