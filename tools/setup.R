# One command from a fresh machine: installs what is missing, builds and
# installs Quorvantis from this tree with its vignette, and runs the worked
# example.
#   Rscript tools/setup.R [folder for the plot]
# Without a folder the plot goes to a new folder in the system's temporary
# directory; where it went is printed at the end.
local({
  root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
  given <- commandArgs(trailingOnly = TRUE)
  deps <- new.env()
  sys.source(file.path(root, "tools", "install-deps.R"), envir = deps)
  deps$install_missing("setup")
  lib <- deps$target_library()
  r <- file.path(R.home("bin"), "R")
  # Installing from the tree builds no vignette: build a tarball (which
  # knits it) and install that.
  build_dir <- tempfile("quorvantis-build-")
  dir.create(build_dir)
  on.exit(unlink(build_dir, recursive = TRUE), add = TRUE)
  libs <- paste(unique(c(lib, .libPaths())), collapse = .Platform$path.sep)
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = libs)
  # the build and the install each compile the sources
  message("installing Quorvantis into ", lib, " (make: ", deps$make_jobs(), ")")
  on.exit(if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs), add = TRUE)
  owd <- setwd(build_dir)
  status <- system2(r, c("CMD", "build", "--no-manual", "--no-resave-data", shQuote(root)))
  setwd(owd)
  tarball <- list.files(build_dir, pattern = "^Quorvantis_.*[.]tar[.]gz$", full.names = TRUE)
  if (status != 0 || length(tarball) != 1L) stop("building Quorvantis failed", call. = FALSE)
  status <- system2(r, c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)),
                         shQuote(tarball)))
  if (status != 0) stop("installing Quorvantis failed", call. = FALSE)
  .libPaths(c(lib, .libPaths()))

  out <- if (length(given)) given[1] else {
    file.path(dirname(tempdir()), paste0("quorvantis-example-", format(Sys.time(), "%Y%m%d-%H%M%S")))
  }
  dir.create(out, recursive = TRUE, showWarnings = FALSE)
  figure <- file.path(normalizePath(out), "private-training.png")
  example <- file.path(root, "demo", "private-training.R")
  message("\nrunning ", example)
  grDevices::png(figure, width = 1000, height = 500)
  # 10 fits a budget, as the vignette has them, to keep set-up within a
  # minute; demo() and bench/example.R fit 50
  old_options <- options(quorvantis.example_runs = 10)
  source(example, echo = FALSE, print.eval = TRUE, local = new.env())
  options(old_options)
  grDevices::dev.off()
  message("plot written to ", figure)
  message('the worked example as a page: vignette("private-training", package = "Quorvantis")')
})
