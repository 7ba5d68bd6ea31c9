# The argument checks every exported function shares.

test_that("classed numbers are refused wherever a number is taken", {
  w <- whole_number(3.7)
  # the stand-in truncates: a bound of 3.7 would silently become 3
  expect_identical(unclass(w * 1), 3)
  m <- whole_number(matrix(c(3.5, 4.5), 1))
  cases <- case_table(c("call", "argument"),
    list("clip gradients", quote(clip_gradients(m, 1)), "gradients"),
    list("clip bound", quote(clip_gradients(diag(2), w)), "max_norm"),
    list("rlaplace n", quote(rlaplace(whole_number(5))), "n"),
    list("rlaplace location", quote(rlaplace(5, location = w)), "location"),
    list("rlaplace scale", quote(rlaplace(5, scale = w)), "scale"),
    list("dlaplace x", quote(dlaplace(w)), "x"),
    list("plaplace location", quote(plaplace(1, location = w)), "location"),
    list("qlaplace scale", quote(qlaplace(0.3, scale = w)), "scale"),
    list("sum scale bound", quote(laplace_sum_scale(w, 10, 1)), "max_norm"),
    list("sum scale d", quote(laplace_sum_scale(1, whole_number(10), 1)), "d"),
    list("sum scale epsilon", quote(laplace_sum_scale(1, 10, w)), "epsilon"),
    list("dates", quote(plaplace(Sys.Date())), "q")
  )
  for (case in cases) {
    err <- tryCatch(eval(case$call), error = conditionMessage)
    expect_match(err, sprintf("^`%s` must be .*, not an object of class \"", case$argument), label = case$label)
  }
})

test_that("messages name the argument, what was expected and what came", {
  cases <- case_table(c("call", "message"),
    list("vector as matrix", quote(clip_gradients(1:3, 1)),
         "`gradients` must be a numeric, integer or logical matrix, not an integer vector of length 3"),
    list("list", quote(rlaplace(3, scale = list(1))),
         "`scale` must be a numeric vector of finite values >= 0, not an object of type \"list\""),
    list("flag", quote(dlaplace(1, log = "yes")), "`log` must be TRUE or FALSE, not \"yes\"")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
})
