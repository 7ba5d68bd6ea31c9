# Runs the worked example (demo/private-training.R) and keeps what the README
# shows: its table, as bench/example.md, and its plot, as
# man/figures/private-training.png.  Needs Quorvantis installed, and DPpack
# for the peer's row.  From the root of the tree:
#   Rscript bench/example.R
suppressPackageStartupMessages(library(Quorvantis))
env <- new.env()
grDevices::png("man/figures/private-training.png", width = 800, height = 560)
sys.source("demo/private-training.R", envir = env)
invisible(grDevices::dev.off())
r <- env$results
table <- c(paste("|", paste(names(r), collapse = " | "), "|"),
           paste("|", paste(rep("---", ncol(r)), collapse = " | "), "|"),
           apply(r, 1, function(x) paste("|", paste(c(format(x[1]), sprintf("%.3f", x[-1])), collapse = " | "), "|")))
writeLines(c(sprintf("Mean held-out accuracy of %d runs per cell (non-private: %.3f); measured %s with Quorvantis %s%s.",
                     env$runs, env$non_private, format(Sys.Date()), packageVersion("Quorvantis"),
                     if (requireNamespace("DPpack", quietly = TRUE)) sprintf(" and DPpack %s", packageVersion("DPpack")) else ""),
             "", table), "bench/example.md")
cat(readLines("bench/example.md"), sep = "\n")
