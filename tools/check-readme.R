# Fails when README.md is not what knitting README.Rmd gives now.
#   Rscript tools/check-readme.R          # check
#   Rscript tools/check-readme.R --write  # knit README.Rmd into README.md
out <- tempfile(fileext = ".md")
invisible(suppressMessages(knitr::knit("README.Rmd", output = out, quiet = TRUE, envir = new.env())))
if ("--write" %in% commandArgs(trailingOnly = TRUE)) {
  file.copy(out, "README.md", overwrite = TRUE)
  cat("README.md written\n")
} else if (!identical(readLines(out), readLines("README.md"))) {
  diffs <- tryCatch(system2("diff", c("-u", "README.md", out), stdout = TRUE), error = function(e) character(0))
  writeLines(utils::head(diffs, 60))
  cat("README.md is out of date: run Rscript tools/check-readme.R --write\n")
  quit(status = 1)
} else {
  cat("README.md is up to date with README.Rmd\n")
}
