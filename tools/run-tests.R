# Runs tests/testthat against the installed package and ends with a
# "N passed, N failed" line; exits 1 on any failure or error.
library(testthat)
res <- as.data.frame(test_dir("tests/testthat", package = "Quorvantis",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = SummaryReporter$new(show_praise = FALSE)))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n",
            sum(res$passed), failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
