library(testthat)
library(Quorvantis)

test_check("Quorvantis")
