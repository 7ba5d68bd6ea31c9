# One command from a fresh machine: installs what is missing, installs
# Quorvantis from this tree and runs the worked example.
#   Rscript tools/setup.R
local({
  root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), ".."))
  deps <- new.env()
  sys.source(file.path(root, "tools", "install-deps.R"), envir = deps)
  deps$install_missing()
  lib <- deps$target_library()
  r <- file.path(R.home("bin"), "R")
  status <- system2(r, c("CMD", "INSTALL", "--preclean", "--clean", "--no-multiarch",
                         paste0("--library=", shQuote(lib)), shQuote(root)))
  if (status != 0) stop("installing Quorvantis failed", call. = FALSE)
  .libPaths(c(lib, .libPaths()))
  example <- file.path(root, "demo", "private-training.R")
  figure <- file.path(getwd(), "private-training.png")
  message("\nrunning ", example)
  grDevices::png(figure, width = 800, height = 560)
  on.exit(grDevices::dev.off(), add = TRUE)
  source(example, echo = FALSE, print.eval = TRUE, local = new.env())
  message("plot written to ", figure)
})
