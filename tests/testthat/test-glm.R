# dp_glm(): privacy bookkeeping, reproducibility, refusals, secure fits and
# what a fit keeps of its data.

test_that("the epsilon spent never exceeds the budget and fits repeat under set.seed()", {
  skip_if_compiled_only()
  d <- toy(700)
  cases <- case_table(c("epsilon", "sample_rate", "epochs", "steps"),
    list("small budget", 0.1, 0.05, 1, 20),
    list("default batches", 1, NULL, 5, 50),
    list("full batch", 3, 1, 10, 10))
  for (case in cases) {
    args <- list(yb ~ a + b + g, d, epsilon = case$epsilon, delta = 1e-5, epochs = case$epochs,
                 bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
    args$sample_rate <- case$sample_rate
    set.seed(42)
    one <- do.call(dp_glm, args)
    set.seed(42)
    two <- do.call(dp_glm, args)
    expect_identical(one$coefficients, two$coefficients, label = case$label)
    p <- one$privacy
    expect_lte(p$epsilon, case$epsilon, label = case$label)
    expect_gte(p$epsilon, 0.99 * case$epsilon, label = case$label)
    expect_identical(p$steps, case$steps, label = case$label)
    expect_identical(names(p), c("epsilon", "delta", "noise_multiplier", "steps", "sample_rate",
                                 "max_norm", "accountant", "neighbours", "secure"))
  }
  set.seed(43)
  other <- dp_glm(yb ~ a + b + g, d, epsilon = 1, delta = 1e-5, bounds = unit_bounds(d, c("a", "b")),
                  progress = FALSE)
  expect_false(identical(other$coefficients, one$coefficients))
})

test_that("bad input is refused with a message naming the argument", {
  skip_if_compiled_only()
  d <- toy(30)
  d$when <- Sys.Date() + 1:30
  d$items <- I(as.list(1:30))
  d$three <- factor(rep(c("x", "y", "z"), 10))
  d$two_held <- factor(rep(c("x", "y"), 15), levels = c("x", "y", "z"))
  d$name <- rep(c("alice", "bob", "carol"), 10)
  d$count <- d$yp + 1
  # the features declared as a user would, unless a case declares its own
  fit <- function(..., bounds = unit_bounds(d, c("a", "b"))) dp_glm(..., bounds = bounds, progress = FALSE)
  cases <- case_table(c("call", "message"),
    list("negative epsilon", quote(fit(yb ~ a, d, epsilon = -1, delta = 1e-5)),
         "`epsilon` must be a single finite number > 0, not -1"),
    list("delta of 1", quote(fit(yb ~ a, d, epsilon = 1, delta = 1)),
         "`delta` must be a single number in (0, 1), not 1"),
    list("delta of 0", quote(fit(yb ~ a, d, epsilon = 1, delta = 0)),
         "`delta` must be a single number in (0, 1), not 0"),
    list("no budget", quote(fit(yb ~ a, d, delta = 1e-5)),
         "`epsilon` must be given, or `noise_multiplier` given instead, not NULL"),
    list("two budgets", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, noise_multiplier = 1)),
         "`epsilon` must be NULL when `noise_multiplier` is given, not 1"),
    list("three levels", quote(fit(three ~ a, d, epsilon = 1, delta = 1e-5)),
         "the response `three` must be 0/1, logical or a factor with exactly two declared levels for binomial()"),
    list("three declared levels, two held", quote(fit(two_held ~ a, d, epsilon = 1, delta = 1e-5)),
         "the response `two_held` must be 0/1, logical or a factor with exactly two declared levels"),
    list("missing column", quote(fit(yb ~ a + height, d, epsilon = 1, delta = 1e-5)),
         "`formula` names a column not in `data`: `height`"),
    list("dates", quote(fit(yb ~ a + when, d, epsilon = 1, delta = 1e-5)),
         "`data` column `when` must be numeric, logical or a factor to enter the model, not an object of class \"Date\""),
    list("one row's complex column", quote(fit(yb ~ a + z, data.frame(yb = 1, a = 0.5, z = 3.25 + 0i), epsilon = 1,
                                               delta = 1e-5)),
         "`data` column `z` must be numeric, logical or a factor to enter the model, not a single complex value"),
    list("list column", quote(fit(yb ~ items, d, epsilon = 1, delta = 1e-5)),
         "`data` column `items` must be numeric, logical or a factor to enter the model"),
    list("character column", quote(fit(yb ~ a + name, d, epsilon = 1, delta = 1e-5)),
         "`data` column `name` is character, whose levels would be the values in the rows; declare it a factor with all its levels: factor(name, levels = ...)"),
    list("no coefficient", quote(fit(yb ~ 0, d, epsilon = 1, delta = 1e-5)),
         "`formula` must be a formula with at least one coefficient, not yb ~ 0"),
    list("a glm() argument", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, control = list())),
         "`control` is an argument of glm() that dp_glm() does not support"),
    list("glm()'s offset argument", quote(fit(yp ~ a, d, family = poisson(), epsilon = 1, delta = 1e-5,
                                              offset = rnorm(30))),
         "`offset` is given in the formula in dp_glm(): y ~ x + offset(log(exposure))"),
    list("offset with inference", quote(fit(yp ~ a + offset(b), d, family = poisson(), epsilon = 1,
                                            delta = 1e-5, inference = TRUE)),
         "`formula` has an offset() term, which `inference` does not take: fit with inference = FALSE"),
    list("no delta", quote(fit(yb ~ a, d, epsilon = 1)),
         "`delta` is missing: give the budget's delta, a number in (0, 1) well below 1 / nrow(data) = 0.0333"),
    # the shape of the weights is public; their values are the rows'
    list("weights of the wrong length", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, weights = count[-1])),
         "`weights` must be NULL or numbers in [0, 1], one per row of `data`, not a double vector of length 29"),
    list("two-column binomial response", quote(fit(cbind(yb, 1 - yb) ~ a, d, epsilon = 1, delta = 1e-5)),
         "the response `cbind(yb, 1 - yb)` must be a vector (no matrix of successes and failures) for binomial()"),
    list("bounds whose range overflows", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5,
                                                   bounds = list(a = c(-1e308, 1e308)))),
         "`bounds$a` must be c(lower, upper), two finite numbers with lower < upper and a finite range"),
    list("a bounded response transformed", quote(fit(log(yg + 1) ~ a, d, family = gaussian(), epsilon = 1,
                                                     delta = 1e-5, bounds = list(yg = c(0, 1)))),
         "`bounds` names `yg`, which the response `log(yg + 1)` transforms: the bound would apply before the transformation"),
    list("an unknown argument", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, epoch = 3)),
         "`epoch` is not an argument of dp_glm() or dp_sgd()"),
    list("na.pass", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, na.action = na.pass)),
         "`na.action` must be na.omit or na.exclude (a row with a missing value counts as a blank row), not a function"),
    list("start of the wrong length", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, start = 0)),
         "`start` must be NULL or 2 finite numbers, one per coefficient, not 0"),
    list("probit", quote(fit(yb ~ a, d, family = binomial("probit"), epsilon = 1, delta = 1e-5)),
         "`family` must be binomial(), gaussian() or poisson() with its canonical link, or \"multinomial\", not binomial(link = \"probit\")"),
    list("optimizer", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, optimizer = "ada")),
         "`optimizer` must be one of \"adam\", \"momentum\", \"sgd\", not \"ada\""),
    list("no clipping with noise", quote(fit(yb ~ a, d, epsilon = 1, delta = 1e-5, max_norm = Inf)),
         "`max_norm` must be a single finite number > 0 (Inf only without noise), not Inf"),
    list("not a data frame", quote(fit(yb ~ a, as.matrix(d[1:2]), epsilon = 1, delta = 1e-5)),
         "`data` must be a data frame, not a double matrix of length 60")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = case$label)
  }
  # a gradient of the wrong shape is named without the batch's size
  err <- tryCatch(dp_sgd(function(theta, rows) matrix(0, 1, 1), 0, n = 50, delta = 1e-5,
                         noise_multiplier = 1, sample_rate = 0.5, steps = 5, progress = FALSE),
                  error = conditionMessage)
  expect_match(err, "^`gradient` must return a numeric matrix with one row per element of `rows`")
  expect_false(grepl("[0-9]", err))
})

test_that("secure fits sample and add noise from the secure source, not R's generator", {
  skip_if_compiled_only()
  d <- toy(400)
  set.seed(9)
  before <- .Random.seed
  args <- list(yb ~ a + b + g, d, delta = 1e-5, max_norm = 1, sample_rate = 1, steps = 100,
               learning_rate = 0.05, bounds = unit_bounds(d, c("a", "b")), progress = FALSE)
  # with noise far below the gradients' the fit is the noiseless one
  secure <- do.call(dp_glm, c(args, noise_multiplier = 1e-7, secure = TRUE))
  expect_identical(.Random.seed, before)
  plain <- do.call(dp_glm, c(args, noise_multiplier = 0))
  expect_equal(coef(secure), coef(plain), tolerance = 1e-4)
  expect_false(identical(coef(secure), coef(do.call(dp_glm, c(args, noise_multiplier = 1e-7, secure = TRUE)))))
  expect_identical(.Random.seed, before)
  expect_error(dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, 300, delta = 1e-5,
                      noise_multiplier = 0, secure = TRUE),
               "`noise_multiplier` must be > 0 with `secure = TRUE`, not 0", fixed = TRUE)
})

# The bytes of a double as serialize() writes them (XDR, big-endian).
double_bytes <- function(v) writeBin(v, raw(), endian = "big")

test_that("a fit carries nothing of its data: not in its bytes, its call or its printout", {
  skip_if_compiled_only()
  set.seed(6)
  n <- 400
  d <- data.frame(id = 7654321.125 + 1:n, a = runif(n), b = runif(n))
  d$y <- rbinom(n, 1, plogis(2 * d$a - 1))
  values <- c(d$id[c(1, 200, n)], d$a[c(1, 2, n)], d$b[c(5, 6)])
  unit <- unit_bounds(d, c("a", "b"))
  inside <- function(rows) {
    local_copy <- rows
    dp_glm(y ~ a + b, local_copy, epsilon = 1, delta = 1e-5, bounds = unit, progress = FALSE)
  }
  fits <- list(
    "fitted inside a function" = inside(d),
    "through lapply()" = lapply(list(d), function(rows) dp_glm(y ~ a + b, rows, epsilon = 1, delta = 1e-5,
                                                               bounds = unit, progress = FALSE))[[1]],
    "through do.call()" = do.call(dp_glm, list(y ~ a + b, data = d, epsilon = 1, delta = 1e-5, bounds = unit,
                                               progress = FALSE)),
    "weights through do.call()" = do.call(dp_glm, list(y ~ a, data = d, weights = d$b, epsilon = 1, delta = 1e-5,
                                                       bounds = unit, progress = FALSE)))
  # a term that cannot be evaluated on a row makes a blank row, without a warning
  d$b[9] <- -1
  expect_silent(fits[["log of a negative value"]] <- dp_glm(y ~ a + log(b - 0.5), d, epsilon = 1, delta = 1e-5,
                                                           bounds = list(a = c(0, 1), b = c(-2, 1)),
                                                           progress = FALSE))
  for (label in names(fits)) {
    fit <- fits[[label]]
    bytes <- serialize(fit, NULL)
    for (v in values) {
      expect_length(grepRaw(double_bytes(v), bytes, fixed = TRUE), 0)
    }
    expect_identical(environment(fit$formula), globalenv(), label = label)
    expect_identical(attr(fit$terms, ".Environment"), globalenv(), label = label)
    text <- c(capture.output(print(fit)), capture.output(print(summary(fit))))
    expect_lt(length(text), 30)
    expect_false(any(grepl("7654321", text)), label = label)
    # the call keeps symbols and constants; a value is named as not kept
    expect_true(all(vapply(as.list(fit$call)[-1], function(e) is.symbol(e) || is.call(e) ||
                           is.atomic(e) && length(e) == 1L, NA)), label = label)
    expect_identical(predict(fit, d[1:3, ]), predict(fit, d[1:3, ]))
  }
  expect_identical(fits[["through do.call()"]]$call$data, as.name("<data frame not kept>"))
  expect_identical(fits[["weights through do.call()"]]$call$weights, as.name("<value not kept>"))
  expect_identical(fits[["through do.call()"]]$call[[1]], quote(dp_glm))
})

test_that("neighbouring data sets give fits alike in everything but the coefficients", {
  skip_if_compiled_only()
  set.seed(12)
  n <- 300
  d <- data.frame(a = runif(n), g = factor(sample(c("p", "q"), n, TRUE), levels = c("p", "q", "rare")))
  d$y <- rbinom(n, 1, 0.4)
  rare <- d
  rare$g[7] <- "rare"
  missing <- d
  missing$a[7] <- NA
  no_response <- d
  no_response$y[7] <- NA
  out_of_bounds <- d
  out_of_bounds$a[7] <- 50
  for (neighbours in c("replace_one", "add_remove")) {
    fit <- function(data) {
      set.seed(3)
      dp_glm(y ~ a + g, data, epsilon = 1, delta = 1e-5, neighbours = neighbours, trace = TRUE,
             bounds = list(a = c(0, 2)), progress = FALSE)
    }
    base <- fit(d)
    for (other in list(rare, missing, no_response, out_of_bounds)) {
      alt <- fit(other)
      keep <- setdiff(names(base), c("coefficients", "scaled_coefficients", "trace"))
      expect_identical(alt[keep], base[keep])
      expect_identical(names(alt$coefficients), c("(Intercept)", "a", "gq", "grare"))
      expect_identical(dim(alt$trace), dim(base$trace))
      expect_identical(attributes(alt$trace), attributes(base$trace))
      # with the coefficients swapped in, the printouts are the same
      alt[c("coefficients", "scaled_coefficients")] <- base[c("coefficients", "scaled_coefficients")]
      expect_identical(capture.output(print(summary(alt))), capture.output(print(summary(base))))
      expect_identical(capture.output(print(alt)), capture.output(print(base)))
    }
  }
  # a declared level held by one row or by none: the same columns, and a
  # one-level factor is refused by its declaration alone
  one <- d
  one$h <- factor(rep("only", n), levels = c("only", "other"))
  expect_identical(names(coef(dp_glm(y ~ h, one, delta = 1e-5, noise_multiplier = 1, progress = FALSE))),
                   c("(Intercept)", "hother"))
})
