# Behaviour of the compiled sampler itself.

test_that("draws are the inverse transform of R's own uniforms, for every scale", {
  scales <- c(1, 2.5, 0, -0, -3, NaN, NA, Inf, -Inf, 1e308)
  for (b in scales) {
    set.seed(11)
    x <- laplace_routine(20000L, b)
    after <- runif(3)
    set.seed(11)
    u <- runif(20000, -0.5, 0.5)
    expect_bits(x, laplace_reference(u, b))
    # the stream goes on from where the draws left it
    expect_identical(after, runif(3))
  }
})

test_that("n = 0 gives an empty vector and draws nothing", {
  set.seed(5)
  expect_identical(laplace_routine(0L, 1), numeric(0))
  next_draw <- runif(1)
  set.seed(5)
  expect_identical(next_draw, runif(1))
})

test_that("the count is converted like an R integer", {
  set.seed(2)
  a <- laplace_routine(3.9, 1)
  set.seed(2)
  expect_identical(a, laplace_routine(3L, 1))
  set.seed(2)
  expect_identical(laplace_routine(TRUE, 1), a[1])
})

test_that("a negative or NA count is refused before any draw", {
  cases <- case_table(c("n", "message"),
    list("-1", -1L, "invalid 'n': -1; expected a non-negative count"),
    list("NA integer", NA_integer_, "invalid 'n': NA; expected a non-negative count"),
    list("NA logical", NA, "invalid 'n': NA; expected a non-negative count"),
    list("most negative", -2147483647, "invalid 'n': -2147483647; expected a non-negative count")
  )
  for (case in cases) {
    set.seed(9)
    seed <- .Random.seed
    err <- tryCatch(laplace_routine(case$n, 1), error = identity)
    expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"), info = case$label)
    expect_identical(conditionMessage(err), case$message, info = case$label)
    expect_identical(.Random.seed, seed, info = case$label)
  }
})

# The R functions of the Laplace family.

test_that("bad parameters are errors that name the argument", {
  cases <- case_table(c("call", "message"),
    list("rlaplace(-1)", quote(rlaplace(-1)), "`n` must be a single whole number >= 0"),
    list("rlaplace(NA)", quote(rlaplace(NA)), "not NA"),
    list("rlaplace(NA_integer_)", quote(rlaplace(NA_integer_)), "not NA"),
    list("rlaplace(2.5)", quote(rlaplace(2.5)), "not 2.5"),
    list("rlaplace(2^31)", quote(rlaplace(2^31)), "not 2147483648"),
    list("rlaplace(Inf)", quote(rlaplace(Inf)), "not Inf"),
    list("rlaplace(\"3\")", quote(rlaplace("3")), "not \"3\""),
    list("rlaplace(NULL)", quote(rlaplace(NULL)), "not NULL"),
    list("rlaplace(3, scale = -1)", quote(rlaplace(3, scale = -1)), "`scale` must be a numeric vector of finite values >= 0, not -1"),
    list("rlaplace(3, scale = NA)", quote(rlaplace(3, scale = NA)), "not NA"),
    list("rlaplace(3, scale = NaN)", quote(rlaplace(3, scale = NaN)), "not NaN"),
    list("rlaplace(3, scale = Inf)", quote(rlaplace(3, scale = Inf)), "not Inf"),
    list("rlaplace(3, scale = c(1, -1))", quote(rlaplace(3, scale = c(1, -1))), "not a double vector of length 2"),
    list("rlaplace(3, scale = numeric(0))", quote(rlaplace(3, scale = numeric(0))), "not a double vector of length 0"),
    list("rlaplace(3, location = numeric(0))", quote(rlaplace(3, location = numeric(0))), "`location` must be a numeric vector of finite values, not a double vector of length 0"),
    list("rlaplace(3, location = NA)", quote(rlaplace(3, location = NA)), "`location` must be a numeric vector of finite values"),
    list("rlaplace(3, location = \"0\")", quote(rlaplace(3, location = "0")), "`location` must be"),
    list("dlaplace(\"a\")", quote(dlaplace("a")), "`x` must be numeric, not \"a\""),
    list("dlaplace(1, scale = -2)", quote(dlaplace(1, scale = -2)), "`scale` must be"),
    list("dlaplace(1, log = NA)", quote(dlaplace(1, log = NA)), "`log` must be TRUE or FALSE, not NA"),
    list("plaplace(list(1))", quote(plaplace(list(1))), "`q` must be numeric"),
    list("plaplace(1, location = Inf)", quote(plaplace(1, location = Inf)), "`location` must be"),
    list("plaplace(1, lower.tail = \"yes\")", quote(plaplace(1, lower.tail = "yes")), "`lower.tail` must be TRUE or FALSE"),
    list("plaplace(1, log.p = c(TRUE, FALSE))", quote(plaplace(1, log.p = c(TRUE, FALSE))), "`log.p` must be TRUE or FALSE"),
    list("qlaplace(factor(\"a\"))", quote(qlaplace(factor("a"))), "`p` must be numeric, not a factor"),
    list("qlaplace(0.5, scale = NA)", quote(qlaplace(0.5, scale = NA)), "`scale` must be"),
    list("qlaplace(0.5, log.p = 1)", quote(qlaplace(0.5, log.p = 1)), "`log.p` must be TRUE or FALSE, not 1")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, info = case$label)
  }
})

test_that("rlaplace() draws through the sampler and consumes exactly n uniforms", {
  set.seed(17)
  x <- rlaplace(1000, scale = 2.5)
  after <- runif(1)
  set.seed(17)
  expect_bits(x, laplace_routine(1000L, 2.5))
  expect_identical(after, runif(1))
  # a zero scale keeps the sampler's signed zeros: no location is added
  set.seed(4)
  z <- rlaplace(50, scale = 0)
  set.seed(4)
  expect_bits(z, laplace_routine(50L, 0))
  expect_true(any(negative_zero(z)))
  # location shifts, vectors of parameters recycle over the draws
  set.seed(8)
  unit <- laplace_routine(6L, 1)
  set.seed(8)
  expect_identical(rlaplace(6, location = c(10, -10), scale = 1:3), unit * rep_len(1:3, 6) + c(10, -10))
  set.seed(8)
  expect_identical(rlaplace(6, location = 3), unit + 3)
})

test_that("length(n) > 1 means length(n) draws, as in rnorm()", {
  set.seed(6)
  a <- rlaplace(c(9, 9, 9))
  set.seed(6)
  expect_identical(a, rlaplace(3))
  expect_length(rlaplace(letters), 26)
  expect_identical(rlaplace(0), numeric(0))
  expect_error(rlaplace(integer(0)), "not an integer vector of length 0")
})

test_that("d, p and q agree with the closed forms and recycle like base R", {
  x <- c(-Inf, -40, -2.5, -1e-300, -0, 0, 0.75, 3, 700, Inf, NA)
  expect_equal(dlaplace(x, 0.5, 2), exp(-abs(x - 0.5) / 2) / 4, tolerance = 1e-15)
  expect_equal(dlaplace(x, 0.5, 2, log = TRUE), -abs(x - 0.5) / 2 - log(4), tolerance = 1e-15)
  expect_equal(integrate(dlaplace, -Inf, Inf, location = 1, scale = 3)$value, 1, tolerance = 1e-6)
  expect_equal(plaplace(c(-1, 0, 2), 1, 2), c(0.5 * exp(-1), 0.5 * exp(-0.5), 1 - 0.5 * exp(-0.5)), tolerance = 1e-15)
  expect_identical(plaplace(c(-Inf, Inf, NA, NaN)), c(0, 1, NA, NaN))
  expect_identical(qlaplace(c(0, 0.5, 1, NA)), c(-Inf, 0, Inf, NA))

  # recycling to the longest, silently, and with the first argument's shape
  got <- expect_silent(dlaplace(1:5, location = 1:2, scale = c(1, 2, 3)))
  expect_equal(got, mapply(function(x, m, b) exp(-abs(x - m) / b) / (2 * b), 1:5, rep_len(1:2, 5), rep_len(c(1, 2, 3), 5)))
  expect_identical(plaplace(numeric(0), 1:3), numeric(0))
  expect_identical(qlaplace(0.5, scale = numeric(0)), numeric(0))
  m <- matrix(c(0.1, 0.5, 0.9, 0.99), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(dimnames(qlaplace(m)), dimnames(m))
  expect_named(plaplace(c(a = 1, b = 2)), c("a", "b"))

  # probabilities out of range: NaN with a warning, as qnorm() does
  expect_warning(out <- qlaplace(c(-0.1, 0.5, 1.1)), "NaNs produced")
  expect_identical(out, c(NaN, 0, NaN))
  expect_warning(qlaplace(0.1, log.p = TRUE), "NaNs produced")
})

test_that("tails keep their accuracy, both ways round", {
  z <- c(1, 10, 40, 100, 700)
  expect_equal(plaplace(z, lower.tail = FALSE), 0.5 * exp(-z), tolerance = 1e-14)
  expect_equal(plaplace(-z), 0.5 * exp(-z), tolerance = 1e-14)
  expect_gt(plaplace(40, lower.tail = FALSE), 0)
  big <- c(40, 1e3, 1e5)
  expect_equal(plaplace(big, lower.tail = FALSE, log.p = TRUE), -big - log(2), tolerance = 1e-15)
  expect_equal(plaplace(-big, log.p = TRUE), -big - log(2), tolerance = 1e-15)
  expect_equal(plaplace(z, log.p = TRUE), log1p(-0.5 * exp(-z)), tolerance = 1e-15)
  # quantiles invert probabilities far into the small tail, and on the log
  # scale into both (until exp(-z) / 2 itself underflows)
  for (lt in c(TRUE, FALSE)) {
    side <- if (lt) 1 else -1
    q <- side * c(-700, -40, -1, -1e-3, 1e-3, 1, 5)
    expect_equal(qlaplace(plaplace(q, 2, 3, lower.tail = lt), 2, 3, lower.tail = lt), q, tolerance = 1e-12)
    q <- side * c(-7e4, -4000, -40, -1, -1e-6, 1e-6, 1, 40, 700)
    expect_equal(qlaplace(plaplace(q, lower.tail = lt, log.p = TRUE), lower.tail = lt, log.p = TRUE),
                 q, tolerance = 1e-12)
  }
  expect_equal(qlaplace(1e-300), log(2e-300))
  expect_equal(qlaplace(1e-300, lower.tail = FALSE), -log(2e-300))
})

test_that("scale 0 is the point mass at the location", {
  expect_identical(dlaplace(c(1, 2), location = 2, scale = 0), c(0, Inf))
  expect_identical(dlaplace(c(1, 2), location = 2, scale = 0, log = TRUE), c(-Inf, Inf))
  expect_identical(plaplace(c(1, 2, 3), location = 2, scale = 0), c(0, 1, 1))
  expect_identical(plaplace(c(1, 2), location = 2, scale = 0, lower.tail = FALSE), c(1, 0))
  expect_identical(qlaplace(c(0, 0.3, 1), location = 2, scale = 0), c(-Inf, 2, Inf))
  set.seed(3)
  expect_identical(rlaplace(4, location = 5, scale = 0), rep(5, 4))
})

test_that("rlaplace() fits plaplace() (fixed seed)", {
  set.seed(20261220)
  x <- rlaplace(1e5, location = -1, scale = 2)
  expect_gt(suppressWarnings(ks.test(x, plaplace, -1, 2))$p.value, 0.01)
  # chi-squared over 20 equiprobable bins
  breaks <- qlaplace(seq(0, 1, length.out = 21), -1, 2)
  counts <- tabulate(findInterval(x, breaks), 20)
  expect_gt(chisq.test(counts)$p.value, 0.01)
  expect_equal(var(x), 8, tolerance = 0.03)
})

test_that("extreme scales and the median on the log scale keep their accuracy", {
  skip_if_not_installed("Rmpfr")
  mp <- function(x) Rmpfr::mpfr(x, 200)
  density <- function(x, b) as.numeric(exp(-abs(mp(x)) / mp(b)) / (2 * mp(b)))
  log_density <- function(x, b) as.numeric(-abs(mp(x)) / mp(b) - log(2 * mp(b)))
  cases <- case_table(c("got", "want"),
    list("log density, scale 1e308", dlaplace(0, 0, 1e308, log = TRUE), log_density(0, 1e308)),
    list("density, scale 1e308", dlaplace(0, 0, 1e308), density(0, 1e308)),
    list("density, scale 1.7e308 far out", dlaplace(1e308, 0, 1.7e308), density(1e308, 1.7e308)),
    list("density far out, tiny scale", dlaplace(745e-300, 0, 1e-300), density(745e-300, 1e-300)),
    list("density, scale next to DBL_MIN", dlaplace(0, 0, 5e-309), density(0, 5e-309)),
    list("log quantile next to the median", qlaplace(-log(2) - 2^-45, log.p = TRUE),
         as.numeric(mp(-log(2) - 2^-45) + log(mp(2)))),
    list("upper log quantile next to the median", qlaplace(-log(2) + 2^-45, log.p = TRUE),
         as.numeric(-log(2 * -expm1(mp(-log(2) + 2^-45)))))
  )
  for (case in cases) {
    expect_true(is.finite(case$got) && case$got != 0, label = case$label)
    expect_equal(case$got, case$want, tolerance = 1e-12, label = case$label)
  }
})

test_that("d, p and q keep base R's conventions", {
  m <- matrix(c(-1, 0.5, 2, NA), 2, dimnames = list(c("a", "b"), NULL))
  # NA stays NA and NaN stays NaN, in every branch
  na_nan <- c(NA, NaN)
  for (b in c(0, 2)) {
    for (flag in c(TRUE, FALSE)) {
      label <- sprintf("scale %g, flag %s", b, flag)
      expect_identical(dlaplace(na_nan, 0, b, log = flag), na_nan, label = paste("d", label))
      expect_identical(plaplace(na_nan, 0, b, lower.tail = flag), na_nan, label = paste("p", label))
      expect_identical(plaplace(na_nan, 0, b, log.p = flag), na_nan, label = paste("p log", label))
      expect_identical(qlaplace(na_nan, 0, b, lower.tail = flag), na_nan, label = paste("q", label))
      expect_identical(qlaplace(na_nan, 0, b, log.p = flag), na_nan, label = paste("q log", label))
    }
  }
  x <- c(-30, -2, 0.5, 1, 1.5, 0.7, 5, 30)
  cases <- case_table(c("got", "want"),
    list("log density", dlaplace(x, 1, 2, log = TRUE), log(dlaplace(x, 1, 2))),
    list("upper tail", plaplace(x, 1, 2, lower.tail = FALSE), plaplace(-x, -1, 2)),
    list("log lower tail", plaplace(x, 1, 2, log.p = TRUE), log(plaplace(x, 1, 2))),
    list("log upper tail", plaplace(x, 1, 2, lower.tail = FALSE, log.p = TRUE),
         log(plaplace(x, 1, 2, lower.tail = FALSE))),
    list("quantile inverts", qlaplace(plaplace(x[2:7], 1, 2), 1, 2), x[2:7]),
    list("upper quantile", qlaplace(0.2, 1, 2, lower.tail = FALSE), qlaplace(0.8, 1, 2)),
    list("log quantile", qlaplace(log(c(0.1, 0.5, 0.9)), log.p = TRUE), qlaplace(c(0.1, 0.5, 0.9))),
    list("boundaries of p", plaplace(c(-Inf, Inf), 3, 2), c(0, 1)),
    list("boundaries of q", qlaplace(c(0, 1), 3, 2), c(-Inf, Inf)),
    list("boundaries of log q", qlaplace(c(-Inf, 0), 3, 2, log.p = TRUE), c(-Inf, Inf)),
    list("density at infinity", dlaplace(c(-Inf, Inf), 3, 2), c(0, 0)),
    list("dim and dimnames", dimnames(plaplace(m)), dimnames(m)),
    list("names", names(dlaplace(c(u = 1, v = 2))), c("u", "v")),
    list("zero length x", qlaplace(numeric(0), 1:3), numeric(0)),
    list("zero length scale", dlaplace(1:3, scale = numeric(0)), numeric(0)),
    list("recycling", plaplace(1:4, c(0, 10)), c(plaplace(1, 0), plaplace(2, 10), plaplace(3, 0), plaplace(4, 10)))
  )
  for (case in cases) {
    expect_equal(case$got, case$want, tolerance = 1e-14, label = case$label)
  }
})
