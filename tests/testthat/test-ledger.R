# dp_ledger(): composition against closed forms, refusal before the data
# are read, the noise drawn against what was charged, and the file store
# across processes.

# The exact curve of mu-GDP long-hand (Dong, Roth and Su 2022, Corollary 2.13),
# solved for epsilon.
gdp_epsilon <- function(mu, delta) {
  d <- function(e) pnorm(-e / mu + mu / 2) - exp(e) * pnorm(-e / mu - mu / 2)
  uniroot(function(e) d(e) - delta, c(0, 50), tol = 1e-12)$root
}
# Laplace RDP (Mironov 2017, Proposition 6) and the tight conversion
# (Canonne, Kamath and Steinke 2020), long-hand.
laplace_rdp <- function(eps, a) log(a / (2 * a - 1) * exp((a - 1) * eps) + (a - 1) / (2 * a - 1) * exp(-a * eps)) / (a - 1)
tight <- function(rdp, a, delta) rdp + log((a - 1) / a) - (log(delta) + log(a)) / (a - 1)

spent <- function(book) summary(book)$spent

test_that("the ledger composes as the closed forms do", {
  skip_if_compiled_only()
  cases <- list(
    list(label = "Gaussian DP filter, 100 releases at z = 10 (mu = 1)",
         ledger = dp_ledger(5, 1e-6, composition = "gaussian"),
         run = function(b) for (i in 1:100) gaussian_mechanism(0, 1, noise_multiplier = 10, ledger = b),
         expected = gdp_epsilon(1, 1e-6)),
    list(label = "Gaussian DP filter, dp_sgd() replacing a row doubles mu, a mechanism's sensitivity is its own",
         ledger = dp_ledger(5, 1e-6, neighbours = "replace_one", composition = "gaussian"),
         run = function(b) {
           dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, 10, delta = 1e-6, noise_multiplier = 4,
                  sample_rate = 1, steps = 3, neighbours = "replace_one", ledger = b, progress = FALSE)
           gaussian_mechanism(0, 2, noise_multiplier = 2, ledger = b)
         },
         expected = gdp_epsilon(sqrt(3 * (2 / 4)^2 + 1 / 4), 1e-6)),
    list(label = "Rényi filter at order 7, ten Laplace releases at epsilon 0.1",
         ledger = dp_ledger(4, 1e-6, orders = 7),
         run = function(b) for (i in 1:10) laplace_mechanism(1, 1, 0.1, ledger = b),
         expected = min(tight(10 * laplace_rdp(0.1, 7), 7, 1e-6), 10 * 0.1)),
    list(label = "Rényi filter at order 7, a Laplace and a subsampled Gaussian run",
         ledger = dp_ledger(4, 1e-6, orders = 7),
         run = function(b) {
           laplace_mechanism(1, 1, 0.5, ledger = b)
           dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, 100, delta = 1e-6, noise_multiplier = 2,
                  sample_rate = 0.5, steps = 2, ledger = b, progress = FALSE)
         },
         # the sampled Gaussian's moment at a whole order, long-hand (Mironov, Talwar and Zhang 2019)
         expected = tight(laplace_rdp(0.5, 7) +
                            2 * log(sum(choose(7, 0:7) * 0.5^7 * exp(((0:7)^2 - 0:7) / 8))) / 6, 7, 1e-6)),
    list(label = "Rényi filter at orders 4 and 8, a vector of 3 and two Gaussian releases (delta split)",
         ledger = dp_ledger(10, 1e-6, orders = c(4, 8)),
         run = function(b) {
           laplace_mechanism(c(1, 2, 3), 1, 0.5, ledger = b)
           gaussian_mechanism(1, 1, noise_multiplier = 2, ledger = b)
           gaussian_mechanism(1, 1, noise_multiplier = 2, ledger = b)
         },
         expected = min(vapply(c(4, 8), function(a) tight(3 * laplace_rdp(0.5, a) + 2 * a / 8, a, 1e-6 / 2), 0)))
  )
  for (case in cases) {
    case$run(case$ledger)
    expect_equal(spent(case$ledger), case$expected, tolerance = 1e-6, label = case$label)
  }
  # the published figure for mu = 1 at delta 1e-6
  expect_equal(spent(cases[[1]]$ledger), 4.887, tolerance = 0.001 / 4.887)
})

test_that("the default orders and their shares of delta are fixed from the budget", {
  skip_if_compiled_only()
  # the best order for Gaussian noise that spends exactly (epsilon, delta),
  # by brute force over a grid of orders, rounded down as documented
  best_order <- function(epsilon, delta) {
    a <- seq(1.001, 200, by = 0.001)
    rho <- uniroot(function(r) min(tight(r * a, a, delta)) - epsilon, c(1e-8, 100), tol = 1e-14)$root
    a[which.min(tight(rho * a, a, delta))]
  }
  rounded <- function(a) if (a >= 5) floor(a) else if (a >= 2) floor(4 * a) / 4 else floor(100 * a) / 100
  cases <- list(list(3.5, 1e-6, 7), list(4, 1e-6, 7), list(5, 1e-6, 6), list(10, 1e-6, 3.75), list(1, 1e-6, 21),
                list(40, 1e-6, 1.97), list(2, 1e-3, 6))
  for (case in cases) {
    label <- sprintf("epsilon %s, delta %s", case[[1]], case[[2]])
    state <- dp_ledger(case[[1]], case[[2]])$env$state
    main <- which.max(state$order_delta)
    expect_identical(state$orders[main], rounded(best_order(case[[1]], case[[2]])), label = label)
    expect_identical(state$orders[main], case[[3]], label = label)
    # 99.5% on it, the rest shared by the others, adding up to delta at most
    expect_equal(state$order_delta[main], 0.995 * case[[2]], tolerance = 1e-12, label = label)
    others <- state$order_delta[-main]
    expect_equal(others, rep(0.005 * case[[2]] / length(others), length(others)), tolerance = 1e-12, label = label)
    expect_true(sum(state$order_delta) <= case[[2]], label = label)
    expect_identical(setdiff(state$orders, state$orders[main]), setdiff(c(2, 4, 8, 16, 32, 64), state$orders[main]),
                     label = label)
  }
  # the figure on the help page: about 1 + 2 log(1 / delta) / epsilon, lower
  expect_equal(best_order(3.5, 1e-6), 7.93, tolerance = 0.005 / 7.93)
  # given orders share delta equally; a file reopened finds the same settings
  state <- dp_ledger(3.5, 1e-6, orders = c(8, 4, 4))$env$state
  expect_identical(state$orders, c(4, 8))
  expect_equal(state$order_delta, c(5e-7, 5e-7), tolerance = 1e-12)
  # five equal shares of 1e-5 add up to more than 1e-5 in floating point
  expect_gt(sum(rep(1e-5 / 5, 5)), 1e-5)
  shares <- dp_ledger(3.5, 1e-5, orders = 2:6)$env$state$order_delta
  expect_true(sum(shares) <= 1e-5)
  expect_equal(shares, rep(2e-6, 5), tolerance = 1e-11)
  path <- tempfile(fileext = ".rds")
  book <- dp_ledger(3.5, 1e-6, file = path)
  laplace_mechanism(1, 1, 0.1, ledger = book)
  expect_length(dp_ledger(3.5, 1e-6, file = path)$env$state$charges, 1)
})

test_that("the mixed session spends what Renyi accounting at order 7 gives, at most 3.40", {
  skip_if_compiled_only()
  # the bench's session on a ledger of budget 3.5: one dp_glm() fit at noise
  # 1 for 1000 steps at its default rate on 20000 rows, and ten Laplace
  # releases at epsilon 0.1
  set.seed(1)
  rows <- data.frame(x = runif(20000), y = rbinom(20000, 1, 0.5))
  book <- dp_ledger(3.5, 1e-6)
  fit <- dp_glm(y ~ x, rows, delta = 1e-6, noise_multiplier = 1, steps = 1000, bounds = list(x = c(0, 1)),
                ledger = book)
  for (i in 1:10) laplace_mechanism(1, 1, 0.1, ledger = book)
  expect_identical(fit$privacy$sample_rate, 0.0128)
  # order 7 with 99.5% of delta: the sampled Gaussian's moment as a finite
  # sum (Mironov, Talwar and Zhang 2019) and the Laplace law's closed form
  q <- 0.0128
  k <- 0:7
  sgm <- log(sum(choose(7, k) * q^k * (1 - q)^(7 - k) * exp((k^2 - k) / 2))) / 6
  expected <- tight(1000 * sgm + 10 * laplace_rdp(0.1, 7), 7, 0.995e-6)
  expect_equal(spent(book), expected, tolerance = 1e-9)
  expect_lte(spent(book), 3.40)
})

test_that("a release past the budget is refused before its data are read", {
  skip_if_compiled_only()
  book <- dp_ledger(1, 1e-6, composition = "renyi", orders = c(4, 8))
  laplace_mechanism(1, 1, 0.2, ledger = book)
  before <- book$env$state
  forced <- FALSE
  gradient <- function(theta, rows) {
    forced <<- TRUE
    matrix(0, length(rows), 1)
  }
  calls <- list(
    "gaussian_mechanism" = quote(gaussian_mechanism(secret, 1, noise_multiplier = 0.5, ledger = book)),
    "gaussian_mechanism, by budget" = quote(gaussian_mechanism(secret, 1, epsilon = 2, delta = 1e-6, ledger = book)),
    "laplace_mechanism" = quote(laplace_mechanism(secret, 1, epsilon = 2, ledger = book)),
    "dp_sgd" = quote(dp_sgd(gradient, 0, 100, delta = 1e-6, noise_multiplier = 0.5, steps = 10, ledger = book,
                            progress = FALSE)),
    "dp_sgd without noise" = quote(dp_sgd(gradient, 0, 100, delta = 1e-6, noise_multiplier = 0, steps = 1,
                                          ledger = book, progress = FALSE)),
    "dp_sgd, another relation" = quote(dp_sgd(gradient, 0, 100, delta = 1e-6, noise_multiplier = 50, steps = 1,
                                              neighbours = "replace_one", ledger = book, progress = FALSE))
  )
  for (label in names(calls)) {
    delayedAssign("secret", {
      forced <<- TRUE
      1
    })
    expect_error(eval(calls[[label]]), if (grepl("relation", label)) "neighbours = \"add_remove\"" else
                 "refused: the ledger's budget is epsilon = 1 at delta = 1e-06, 0.2 is spent", label = label)
    expect_false(forced, label = label)
    expect_identical(book$env$state, before, label = label)
  }
})

test_that("dp_glm() is charged for its training and inference releases before the rows are read", {
  skip_if_compiled_only()
  set.seed(3)
  data <- data.frame(x = runif(300), y = rbinom(300, 1, 0.5))
  book <- dp_ledger(20, 1e-6, orders = c(2, 4, 8))
  fit <- dp_glm(y ~ x, data, delta = 1e-6, noise_multiplier = 2, steps = 50, inference = TRUE,
                bounds = list(x = c(0, 1)), ledger = book)
  charge <- book$env$state$charges[[1]]
  expect_identical(charge$noise_multiplier, c(fit$privacy$noise_multiplier, fit$inference$noise_multiplier))
  expect_identical(charge$steps, c(fit$privacy$steps, 1, 1))
  expect_identical(charge$sample_rate, c(fit$privacy$sample_rate, 1, 1))
  plain <- dp_glm(y ~ x, data, epsilon = 1, delta = 1e-6, steps = 50, bounds = list(x = c(0, 1)), ledger = book)
  charge <- book$env$state$charges[[2]]
  expect_identical(charge[c("noise_multiplier", "steps", "sample_rate")],
                   plain$privacy[c("noise_multiplier", "steps", "sample_rate")])
  # noisy Newton: its warm start and steps, full-batch
  newton <- dp_glm(y ~ x, data, epsilon = 1, delta = 1e-6, method = "newton", bounds = list(x = c(0, 1)),
                   ledger = book)
  charge <- book$env$state$charges[[3]]
  expect_identical(charge[c("noise_multiplier", "steps", "sample_rate")],
                   newton$privacy[c("noise_multiplier", "steps", "sample_rate")])
  expect_identical(charge$steps, 7)
  expect_identical(charge$sample_rate, 1)
  # past the budget: the frame is never built
  read <- FALSE
  ns <- asNamespace("Quorvantis")
  frame <- ns$bounded_frame
  unlockBinding("bounded_frame", ns)
  assign("bounded_frame", function(...) {
    read <<- TRUE
    stop("read")
  }, ns)
  on.exit({
    assign("bounded_frame", frame, ns)
    lockBinding("bounded_frame", ns)
  })
  expect_error(dp_glm(y ~ x, data, delta = 1e-6, noise_multiplier = 0.3, bounds = list(x = c(0, 1)), ledger = book),
               "refused")
  expect_false(read)
  expect_length(book$env$state$charges, 3)
})

test_that("the noise drawn is the noise charged, seeded and secure", {
  skip_if_compiled_only()
  book <- dp_ledger(100, 1e-6, orders = 8)
  charged <- function() book$env$state$charges[[length(book$env$state$charges)]]
  a <- with_byte_source(fixed_bytes(1), gaussian_mechanism(c(0, 0), 1, epsilon = 1, delta = 1e-6, ledger = book))
  b <- with_byte_source(fixed_bytes(1), gaussian_mechanism(c(0, 0), 1, noise_multiplier = charged()$noise_multiplier))
  expect_identical(a, b)
  a <- with_byte_source(fixed_bytes(2), laplace_mechanism(c(0, 0, 0), 2, 0.5, ledger = book))
  b <- with_byte_source(fixed_bytes(2), laplace_mechanism(c(0, 0, 0), 2, 1 / charged()$noise_multiplier))
  expect_identical(a, b)
  expect_identical(charged()$steps, 3)
  # a zero gradient and one plain step of rate 1: theta is minus the noise over n
  zero <- function(theta, rows) matrix(0, length(rows), 2)
  for (secure in c(FALSE, TRUE)) {
    run <- function(z, ledger) {
      with_byte_source(fixed_bytes(3), {
        set.seed(4)
        dp_sgd(zero, c(0, 0), 10, delta = 1e-6, noise_multiplier = z, max_norm = 0.5, sample_rate = 1, steps = 1,
               optimizer = "sgd", learning_rate = 1, average = FALSE, secure = secure, progress = FALSE,
               ledger = ledger)
      })
    }
    fit <- run(3, book)
    expect_identical(run(charged()$noise_multiplier, NULL)$theta, fit$theta, label = paste("secure", secure))
    expect_identical(charged()[c("noise_multiplier", "steps", "sample_rate")],
                     fit$privacy[c("noise_multiplier", "steps", "sample_rate")])
  }
  fit <- dp_sgd(zero, c(0, 0), 1000, epsilon = 1, delta = 1e-6, sample_rate = 0.05, steps = 30, ledger = book,
                progress = FALSE)
  expect_identical(charged()[c("noise_multiplier", "steps", "sample_rate")],
                   fit$privacy[c("noise_multiplier", "steps", "sample_rate")])
})

test_that("a planned ledger takes its declared releases only, composed by PLD", {
  skip_if_compiled_only()
  plan <- dp_ledger(4, 1e-6, composition = "planned")
  plan_release(plan, c("gaussian", "laplace"), c(1, 10), sample_rate = c(0.0128, 1), steps = c(1000, 10))
  expect_equal(summary(plan)$planned,
               privacy_epsilon(c(1, 10), c(1000, 10), 1e-6, c(0.0128, 1), c("gaussian", "laplace")))
  expect_error(plan_release(plan, "gaussian", 0.1), "past the ledger's budget")
  plan_release(plan, "laplace", 10, steps = 2)
  expect_error(laplace_mechanism(c(1, 2, 3), 1, 0.1, ledger = plan), "not declared")
  laplace_mechanism(c(1, 2), 1, 0.1, ledger = plan)
  expect_error(plan_release(plan, "laplace", 10), "closed")
  expect_error(laplace_mechanism(c(1, 2), 1, 0.1, ledger = plan), "not declared")
  expect_equal(spent(plan), privacy_epsilon(10, 2, 1e-6, mechanism = "laplace"))
  gauss <- dp_ledger(4, 1e-6, composition = "gaussian")
  expect_error(dp_sgd(function(theta, rows) matrix(0, length(rows), 1), 0, 100, delta = 1e-6, noise_multiplier = 5,
                      sample_rate = 0.1, steps = 2, ledger = gauss, progress = FALSE), "not a full-batch Gaussian")
})

# k-fold composition of epsilon-DP, exactly (Kairouz, Oh and Viswanath 2015,
# Theorem 3.3), in logs, solved for epsilon.
kov_eps <- function(e, k, delta) {
  d <- function(e1) {
    i <- 0:k
    lt <- lchoose(k, i) - k * log1p(exp(e))
    a <- lt + e * (k - i)
    b <- lt + e1 + e * i
    sum(ifelse(a > b, exp(a) * -expm1(b - a), 0))
  }
  uniroot(function(x) d(x) - delta, c(0, k * e), tol = 1e-13)$root
}

test_that("a planned ledger takes the statistics as declared by epsilon, composed as randomised response", {
  skip_if_compiled_only()
  x <- runif(100)
  plan <- dp_ledger(2, 1e-6, composition = "planned")
  # not declared: refused before the data are read, with the call that declares it
  forced <- FALSE
  delayedAssign("secret", {
    forced <- TRUE
    x
  })
  calls <- list(
    list(quote(dp_mean(secret, c(0, 1), epsilon = 0.25, ledger = plan)), "plan_release(ledger, \"pure\", epsilon = 0.25)"),
    list(quote(dp_median(secret, c(0, 1), epsilon = 0.2, delta = 1e-6, ledger = plan)),
         "plan_release(ledger, \"pure\", epsilon = 0.2)"),
    list(quote(dp_sum(secret, c(0, 1), epsilon = 0.5, delta = 1e-7, ledger = plan)),
         "plan_release(ledger, \"gaussian\", epsilon = 0.5, delta = 1e-07)"),
    list(quote(laplace_mechanism(c(1, 2), 1, 0.3, ledger = plan)),
         "plan_release(ledger, \"laplace\", noise_multiplier = 3.33333333333333, steps = 2)"))
  for (case in calls) {
    err <- tryCatch(eval(case[[1]]), error = conditionMessage)
    expect_match(err, case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    # the call given declares it
    eval(str2lang(sub("^.*(plan_release\\(ledger, .*\\))$", "\\1", err)), list(ledger = plan))
  }
  expect_false(forced)
  # five quantile releases at 0.1 more: ten pure releases, one Gaussian
  for (i in 1:5) plan_release(plan, "pure", epsilon = 0.1, label = sprintf("q%d", i))
  set.seed(2)
  eval(calls[[1]][[1]])
  eval(calls[[2]][[1]])
  s <- eval(calls[[3]][[1]])
  invisible(eval(calls[[4]][[1]]))
  for (p in c(0.1, 0.25, 0.5, 0.75, 0.9)) dp_quantile(x, p, c(0, 1), epsilon = 0.1, ledger = plan)
  expect_true(forced)
  # the declared multiplier is the noise drawn
  expect_equal(plan$env$state$plan[[3]]$noise_multiplier, s$noise_scale, tolerance = 1e-12)
  expect_error(dp_median(x, c(0, 1), epsilon = 0.1, ledger = plan), "not declared")
  # all of it above each part alone, and the pure part alone from above by KOV
  pure <- dp_ledger(2, 1e-6, composition = "planned")
  for (i in 1:5) plan_release(pure, "pure", epsilon = 0.1)
  expect_gte(summary(pure)$planned, kov_eps(0.1, 5, 1e-6) - 1e-9)
  expect_lte(summary(pure)$planned, kov_eps(0.1, 5, 1e-6) + 0.01)
  rest <- dp_ledger(2, 1e-6, composition = "planned")
  plan_release(rest, "gaussian", epsilon = 0.5, delta = 1e-7)
  plan_release(rest, "laplace", 1 / 0.3, steps = 2)
  expect_gt(spent(plan), summary(rest)$planned + 0.1)
  expect_gt(spent(plan), summary(pure)$planned + 0.5)
  expect_lt(spent(plan), 0.25 + 0.2 + 0.5 + 0.5 + 0.6)
  expect_equal(spent(plan), summary(plan)$planned)
})

test_that("a planned ledger for replace-one takes statistics and runs, not mechanisms given their noise", {
  skip_if_compiled_only()
  x <- runif(50)
  zero <- function(theta, rows) matrix(0, length(rows), 1)
  books <- lapply(c(add_remove = "add_remove", replace_one = "replace_one"), function(nb) {
    plan <- dp_ledger(3, 1e-6, neighbours = nb, composition = "planned")
    plan_release(plan, "pure", epsilon = 0.4)
    plan_release(plan, "gaussian", epsilon = 0.5, delta = 1e-7)
    dp_median(x, c(0, 1), epsilon = 0.4, ledger = plan)
    dp_mean(x, c(0, 1), epsilon = 0.5, delta = 1e-7, ledger = plan)
    plan
  })
  # a statistic's sensitivity is for its relation: the same epsilon under either
  expect_identical(spent(books$replace_one), spent(books$add_remove))
  # with a subsampled replace-one run: above either part alone
  plan <- dp_ledger(3, 1e-6, neighbours = "replace_one", composition = "planned")
  plan_release(plan, "pure", epsilon = 0.4)
  plan_release(plan, "gaussian", 2, sample_rate = 0.1, steps = 20)
  dp_median(x, c(0, 1), epsilon = 0.4, ledger = plan)
  dp_sgd(zero, 0, 100, delta = 1e-6, noise_multiplier = 2, sample_rate = 0.1, steps = 20,
         neighbours = "replace_one", ledger = plan, progress = FALSE)
  alone <- privacy_epsilon(2, 20, 1e-6, 0.1, neighbours = "replace_one")
  expect_gt(spent(plan), max(alone, 0.4))
  expect_lt(spent(plan), alone + 0.4)
  # a mechanism given its noise multiplier is refused, naming what is taken;
  # given epsilon and delta, it is a declaration by epsilon
  swap <- dp_ledger(3, 1e-6, neighbours = "replace_one", composition = "planned")
  plan_release(swap, "gaussian", epsilon = 0.5, delta = 1e-7)
  plan_release(swap, "gaussian", noise_multiplier = 5)
  expect_error(laplace_mechanism(1, 1, 0.4, ledger = swap), "releases declared by epsilon")
  expect_error(gaussian_mechanism(1, 1, noise_multiplier = 5, ledger = swap), "releases declared by epsilon")
  gaussian_mechanism(1, 1, epsilon = 0.5, delta = 1e-7, ledger = swap)
  expect_length(swap$env$state$charges, 1)
})

test_that("a ledger survives saveRDS(), a second process and a killed one", {
  skip_if_compiled_only()
  skip_on_cran()
  path <- tempfile(fileext = ".rds")
  book <- dp_ledger(6, 1e-6, orders = 4, file = path)
  laplace_mechanism(1, 1, 0.3, ledger = book)
  # a copy saved and read back, and a second handle on the same file
  copy <- readRDS({
    saved <- tempfile()
    saveRDS(book, saved)
    saved
  })
  other <- dp_ledger(6, 1e-6, orders = 4, file = path)
  expect_identical(other$env$state$charges, book$env$state$charges)
  expect_error(dp_ledger(7, 1e-6, orders = 4, file = path), "epsilon = 6, not 7")
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- function(code) {
    system2(rscript, c("-e", shQuote(code)), env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
            stdout = FALSE, stderr = FALSE)
  }
  # another process charges the file; this one sees it
  child(sprintf("b <- Quorvantis::dp_ledger(6, 1e-6, orders = 4, file = '%s'); Quorvantis::laplace_mechanism(1, 1, 0.3, ledger = b)", path))
  expect_length(ledger_state(copy)$charges, 2)
  # a process killed as its release reads its data: the charge stands
  child(sprintf(paste("b <- Quorvantis::dp_ledger(6, 1e-6, orders = 4, file = '%s')",
                      "Quorvantis::gaussian_mechanism({tools::pskill(Sys.getpid(), 9); 1}, 1, noise_multiplier = 3, ledger = b)",
                      sep = "; "), path))
  state <- ledger_state(book)
  expect_length(state$charges, 3)
  expect_identical(state$charges[[3]]$noise_multiplier, 3)
  # a lock left by a dead process is broken; a refusal writes nothing
  dir.create(paste0(path, ".lock"))
  writeLines(c(Sys.info()[["nodename"]], "999999999"), file.path(paste0(path, ".lock"), "owner"))
  laplace_mechanism(1, 1, 0.1, ledger = copy)
  expect_false(dir.exists(paste0(path, ".lock")))
  expect_error(laplace_mechanism(1, 1, 5, ledger = copy), "refused")
  expect_length(ledger_state(other)$charges, 4)
  expect_output(print(copy), "gaussian_mechanism")
})

test_that("ledger arguments are checked", {
  skip_if_compiled_only()
  cases <- list(
    list(quote(dp_ledger(0, 1e-6)), "`epsilon` must be a single finite number > 0, not 0"),
    list(quote(dp_ledger(1, 1)), "`delta` must be a single number in \\(0, 1\\), not 1"),
    list(quote(dp_ledger(1, 1e-6, orders = 1)), "`orders` must be finite numbers > 1, not 1"),
    list(quote(dp_ledger(1, 1e-6, composition = "pld")), "`composition` must be one of"),
    list(quote(laplace_mechanism(1, 1, 1, ledger = list())), "`ledger` must be NULL or a ledger"),
    list(quote(plan_release(dp_ledger(1, 1e-6), "gaussian", 1)), "not a planned ledger"),
    list(quote(plan_release(plan, "pure", 1)), "declared by its epsilon"),
    list(quote(plan_release(plan, "gaussian", 1, delta = 1e-6)), "`delta` is for a release declared by `epsilon`"),
    list(quote(plan_release(plan, "laplace", epsilon = 0.1)), "`mechanism` must be \"pure\" or \"gaussian\" with `epsilon`"),
    list(quote(plan_release(plan, "gaussian", 1, epsilon = 0.1, delta = 1e-6)), "not both"),
    list(quote(plan_release(plan, "pure", epsilon = 0)), "`epsilon` must be a single number in \\[2\\^-30"),
    list(quote(plan_release(plan, "pure", epsilon = 0.1, steps = 2)), "leave `sample_rate` and `steps` at 1"),
    list(quote(plan_release(plan, "pure", epsilon = 0.1, delta = 1e-6)), "has no `delta`"),
    list(quote(plan_release(plan, "gaussian", epsilon = 0.1)), "needs its `delta`"),
    list(quote(plan_release(plan, "gaussian", epsilon = 0.1, delta = 1)), "`delta` must be a single number in \\(0, 1\\)")
  )
  plan <- dp_ledger(1, 1e-6, composition = "planned")
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("every statistic is charged before its data are read, as the noise it draws", {
  skip_if_compiled_only()
  bounds <- c(0, 10)
  g <- factor(rep(c("a", "b"), 50), levels = c("a", "b"))
  calls <- list(
    count = function(x, l) dp_count(x, epsilon = 0.5, ledger = l),
    sum = function(x, l) dp_sum(x, bounds, epsilon = 0.5, ledger = l),
    mean = function(x, l) dp_mean(x, bounds, epsilon = 0.5, ledger = l),
    var = function(x, l) dp_var(x, bounds, epsilon = 0.5, ledger = l),
    sd = function(x, l) dp_sd(x, bounds, epsilon = 0.5, ledger = l),
    quantile = function(x, l) dp_quantile(x, c(0.25, 0.75), bounds, epsilon = 0.5, ledger = l),
    median = function(x, l) dp_median(x, bounds, epsilon = 0.5, ledger = l),
    histogram = function(x, l) dp_histogram(x, c(0, 5, 10), epsilon = 0.5, ledger = l),
    table = function(x, l) dp_table(x, epsilon = 0.5, ledger = l))
  for (name in names(calls)) {
    # a budget too small for the release: refused with its data unread
    small <- dp_ledger(0.4, 1e-6)
    forced <- FALSE
    delayedAssign("x", {
      forced <- TRUE
      if (name == "table") g else runif(100, 0, 10)
    })
    expect_error(calls[[name]](x, small), "refused", label = name)
    expect_false(forced, label = name)
    expect_length(small$env$state$charges, 0)
    # within the budget: one charge of the statistic's epsilon, pure
    book <- dp_ledger(2, 1e-6)
    calls[[name]](if (name == "table") g else runif(100, 0, 10), book)
    charge <- book$env$state$charges[[1]]
    expect_identical(charge[c("mechanism", "epsilon")], list(mechanism = "pure", epsilon = 0.5), label = name)
  }
  # Gaussian noise: the multiplier charged is the one the release drew at
  book <- dp_ledger(5, 1e-6)
  set.seed(1)
  s <- dp_sum(runif(100, 0, 10), bounds, epsilon = 1, delta = 1e-6, ledger = book)
  charge <- book$env$state$charges[[1]]
  expect_identical(charge$mechanism, "gaussian")
  expect_equal(charge$noise_multiplier, s$noise_scale / max(abs(bounds)), tolerance = 1e-12)
  # a statistic's relation must be the ledger's; left out, it is the ledger's
  swap <- dp_ledger(2, 1e-6, neighbours = "replace_one")
  expect_error(dp_mean(runif(10), c(0, 1), epsilon = 0.5, neighbours = "add_remove", ledger = swap),
               "a release must be for the ledger's relation")
  m <- dp_mean(runif(10), c(0, 1), epsilon = 0.5, ledger = swap)
  expect_identical(m$privacy$neighbours, "replace_one")
  dp_count(runif(10), epsilon = 0.5, ledger = swap)
  expect_length(swap$env$state$charges, 1)
})

test_that("processes charging one file at the same time lose no charge", {
  skip_if_compiled_only()
  skip_on_cran()
  path <- tempfile(fileext = ".rds")
  book <- dp_ledger(100, 1e-6, orders = 4, file = path)
  rscript <- file.path(R.home("bin"), "Rscript")
  done <- replicate(4, tempfile())
  for (k in seq_along(done)) {
    code <- sprintf(paste("b <- Quorvantis::dp_ledger(100, 1e-6, orders = 4, file = '%s')",
                          "for (i in 1:5) Quorvantis::laplace_mechanism(1, 1, 0.1, ledger = b)",
                          "file.create('%s')", sep = "; "), path, done[k])
    system2(rscript, c("-e", shQuote(code)), env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
            stdout = FALSE, stderr = FALSE, wait = FALSE)
  }
  for (i in 1:600) if (all(file.exists(done))) break else Sys.sleep(0.1)
  expect_true(all(file.exists(done)))
  state <- ledger_state(book)
  expect_length(state$charges, 20)
  # each charge is whole: the pure filter has added all twenty
  expect_equal(sum(vapply(state$charges, function(r) r$pure, 0)), 2, tolerance = 1e-12)
})
