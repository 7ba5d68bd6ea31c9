#' One privacy budget for many releases
#'
#' Make a ledger once for a data set, pass it as `ledger =` to every release
#' made from that data set, and each release is charged to it before it
#' reads the data. A release that would take the total past the budget is
#' refused, and nothing is read or released.
#'
#' ```
#' book <- dp_ledger(epsilon = 4, delta = 1e-6)
#' laplace_mechanism(count, sensitivity = 1, epsilon = 0.1, ledger = book)
#' dp_glm(y ~ x, data, delta = 1e-6, noise_multiplier = 1, ledger = book)
#' book            # the releases so far
#' summary(book)   # spent and remaining
#' ```
#'
#' **What is charged.** [laplace_mechanism()]: Laplace noise of multiplier
#' `1 / epsilon` for each element of `x`, as [privacy_epsilon()] accounts it
#' (`mechanism = "laplace"`); [gaussian_mechanism()]: one full-batch Gaussian
#' release of its noise multiplier; [dp_sgd()]: its `steps` Poisson-sampled
#' Gaussian steps; [dp_glm()]: its training steps and, with `inference`, its
#' one or two full-batch releases for inference, all charged at once before
#' the model frame is built. The charge is made from the public arguments
#' alone; a ledger holds no data, only its settings and the list of charges.
#'
#' **Composition.** `composition` is fixed when the ledger is made:
#' * `"renyi"` (the default) takes every kind of release, each chosen after
#'   seeing the last. It is the Rényi filter of Feldman and Zrnic (2021) at
#'   the `orders` fixed here: at order \eqn{\alpha}{alpha} the releases' Rényi
#'   divergences add up to at most
#'   \eqn{B(\alpha) = \epsilon - \log(1 - 1/\alpha) + (\log \delta_\alpha + \log \alpha) / (\alpha - 1)}{B(alpha) = epsilon - log(1 - 1/alpha) + (log(delta_alpha) + log(alpha)) / (alpha - 1)},
#'   the budget the tight conversion of [privacy_epsilon()] (Balle et al.,
#'   2020; Canonne, Kamath and Steinke, 2020) turns into
#'   \eqn{(\epsilon, \delta_\alpha)}{(epsilon, delta_alpha)}, and a release is
#'   taken while one order stays within its budget. The
#'   \eqn{\delta_\alpha}{delta_alpha} add up to \eqn{\delta}{delta}, and the
#'   whole is \eqn{(\epsilon, \delta)}{(epsilon, delta)}-DP: on the outputs
#'   where order \eqn{\alpha}{alpha} is the first (in a fixed ranking) that
#'   stayed within its budget, they are those of its own filter, which gives
#'   at most \eqn{\delta_\alpha}{delta_alpha}, and the parts add up. A share
#'   costs \eqn{\log(\delta / \delta_\alpha) / (\alpha - 1)}{log(delta / delta_alpha) / (alpha - 1)}
#'   in epsilon at its order, and the orders and shares are fixed when the
#'   ledger is made, from its budget alone:
#'   - `orders` given: they share \eqn{\delta}{delta} equally (one order is
#'     Feldman and Zrnic's filter exactly).
#'   - `orders = NULL` (the default): 99.5% of \eqn{\delta}{delta} goes to
#'     one order, the one at which Gaussian noise (Rényi divergence
#'     \eqn{\rho \alpha}{rho alpha}; Mironov, 2017), with the
#'     \eqn{\rho}{rho} that spends exactly \eqn{\epsilon}{epsilon} at
#'     \eqn{\delta}{delta}, is best converted by the tight conversion. That
#'     is about \eqn{1 + 2 \log(1/\delta) / \epsilon}{1 + 2 log(1/delta) / epsilon},
#'     a little lower (7.93 against 8.89 at epsilon 3.5, delta 1e-6); it is
#'     rounded down, to a whole order from 5 up and to a quarter below (a
#'     hundredth below 2). The other 0.5% is shared by orders 2, 4, 8, 16, 32
#'     and 64, so that a ledger far from its budget is not reported far above
#'     what it spent. The rule errs towards low orders: Poisson-subsampled
#'     runs with noise near 1 are best at a lower order than Gaussian noise
#'     of the same epsilon, and their divergence climbs steeply above it.
#'     Releases best at higher orders (many Laplace or pure releases) pay
#'     for it, and, the order being chosen for spending the whole budget, so
#'     does a ledger that ends far below its budget. Pass `orders` for a
#'     session whose best order is known.
#'
#'   Taking the best order after the fact, as non-adaptive accounting does,
#'   is not shown valid when the releases are chosen adaptively, and is not
#'   done. Beside it runs the pure filter: while every release is pure
#'   (Laplace noise), their epsilons may add up to the budget (basic
#'   composition holds under adaptivity and costs no delta), and the
#'   smaller of the two is spent.
#'
#'   In `bench/ledger.md`, a [dp_glm()] fit at noise multiplier 1 for 1000
#'   steps at rate 0.0128 and ten Laplace releases at epsilon 0.1 spend
#'   3.399 at delta 1e-6 on a ledger of budget 3.5 (main order 7), as with
#'   `orders = 7` (Rényi accounting of the same run, non-adaptive: 3.398;
#'   PLD: 3.086; basic composition: 3.76); with `orders = 8` it passes that
#'   budget. The 13 orders 2 to 64 sharing
#'   delta equally, the default before, refuse the fit at budget 3.5 and
#'   report the session at 3.826 from budget 4 up; the default reports it
#'   at 3.399 at budget 4, 3.498 at 5, 3.853 at 6 and 4.694 at 10. At budgets
#'   3.5 to 10, a default ledger took at least 94% of the [dp_glm()] steps,
#'   Gaussian releases or Laplace releases that non-adaptive Rényi
#'   accounting at its best order allows, the 13 orders 68% to 87%.
#' * `"gaussian"` takes full-batch Gaussian releases only
#'   ([gaussian_mechanism()], and [dp_sgd()] or [dp_glm()] with
#'   `sample_rate = 1`). Each is \eqn{\mu_i}{mu_i}-Gaussian DP
#'   (\eqn{\mu_i = \sqrt{steps} / z}{mu_i = sqrt(steps) / z}, twice that for
#'   `"replace_one"`), and the Gaussian DP filter of Smith and Thakurta
#'   (2022) takes them while
#'   \eqn{\sqrt{\sum \mu_i^2}}{sqrt(sum mu_i^2)} stays at most the
#'   \eqn{\mu}{mu} whose exact curve (Balle and Wang, 2018; Dong, Roth and Su,
#'   2022) gives \eqn{\epsilon}{epsilon} at \eqn{\delta}{delta}: the same as
#'   composing them with their parameters known in advance (100 releases
#'   at noise multiplier 10 spend 4.887 at delta 1e-6, where the zCDP
#'   conversion gives 5.757).
#' * `"planned"`: the releases are declared first with [plan_release()] and
#'   composed by privacy loss distributions, as [privacy_epsilon()] does; the
#'   plan is refused if it passes the budget, it closes at the first release
#'   made, and only declared releases are taken, each once. This is
#'   composition of mechanisms fixed in advance, for which PLD accounting is
#'   valid. A PLD or f-DP accountant is not used as a filter for releases
#'   chosen adaptively: Tran, Koskela, Räisä and Honkela (2026) show that
#'   the natural f-DP filter is not valid.
#'
#'   The private statistics are declared by their epsilon (and delta):
#'   `plan_release(plan, "pure", epsilon = e)` for one that is pure
#'   \eqn{e}{e}-DP, composed as randomised response at \eqn{e}{e}, which
#'   dominates every \eqn{e}{e}-DP mechanism for any neighbour relation
#'   (Kairouz, Oh and Viswanath, 2015; Murtagh and Vadhan, 2016), and
#'   `plan_release(plan, "gaussian", epsilon = e, delta = d)` for one with
#'   Gaussian noise; a release not declared is refused with the call that
#'   would declare it (see [plan_release()]). In `bench/ledger.md`, the
#'   mixed session and five quantiles at epsilon 0.1 spend 3.248 planned,
#'   against 3.563 on the adaptive ledger of budget 4 and 4.26 by basic
#'   composition.
#'
#' **Epsilon spent.** Printing a ledger shows each release with the
#' epsilon spent by it and those before it, by the ledger's own rule: the
#' smallest epsilon whose filter (or plan) would have taken them, at the
#' ledger's delta.
#'
#' **Noise on a grid.** [laplace_mechanism()] and [gaussian_mechanism()] draw
#' discrete noise on a fine grid. The ledger accounts them as their help
#' pages and [privacy_epsilon()] do: as Laplace and Gaussian noise of their
#' noise multipliers. For discrete Gaussian noise the concentrated DP bound
#' of Canonne, Kamath and Steinke (2020) is proved; the Gaussian DP curve
#' and the Laplace law's Rényi divergence are proved for continuous noise.
#'
#' **Refusal.** A refusal reads no data: [gaussian_mechanism()], [dp_sgd()]
#' and [dp_glm()] are refused before `x`, `gradient` or the rows are
#' touched; [laplace_mechanism()] before `x` is evaluated when one element
#' is past the budget, and otherwise once its length is known, before any
#' noise. A refusal took under 0.6 ms in `bench/ledger.md`.
#'
#' **A file.** With `file =` the ledger lives in that file as well, and every
#' charge is written there under a lock (a directory next to it) by a
#' temporary file renamed over the old one, before the release reads its
#' data; so a release whose R process is killed is charged all the same,
#' and other R processes that open the same file see every charge and are
#' refused past the budget. [saveRDS()] and [readRDS()] keep a ledger as it
#' stands, file or not. A file-backed charge took about 1.3 ms more than one
#' in memory in `bench/ledger.md`.
#'
#' @param epsilon The budget's epsilon, a single finite number `> 0`.
#' @param delta The budget's delta, a single number in `(0, 1)`.
#' @param neighbours `"add_remove"` or `"replace_one"`: the relation every
#'   release must be for; one for another is refused.
#' @param file `NULL`, or the path of a file holding the ledger: opened if
#'   it exists (its settings must then be the same), made otherwise.
#' @param composition `"renyi"`, `"gaussian"` or `"planned"` (see
#'   Composition).
#' @param orders `NULL` (the default: orders and shares of delta from the
#'   budget, see Composition), or the Rényi orders of
#'   `composition = "renyi"`, numbers `> 1`, fixed here and sharing delta
#'   equally.
#' @return A ledger, an object of class `"dp_ledger"`: charges made through
#'   it anywhere are seen by every copy of it.
#' @references
#' Feldman, V. and Zrnic, T. (2021). Individual privacy accounting via a
#' Rényi filter. *NeurIPS 2021*. arXiv:2008.11193.
#'
#' Smith, A. and Thakurta, A. (2022). Fully adaptive composition for
#' Gaussian differential privacy. arXiv:2210.17520.
#'
#' Mironov, I. (2017). Rényi differential privacy. *IEEE Computer Security
#' Foundations Symposium (CSF) 2017*. arXiv:1702.07891.
#'
#' Tran, L., Koskela, A., Räisä, O. and Honkela, A. (2026). f-differential
#' privacy filters: validity and approximate solutions. arXiv:2602.06756.
#'
#' Dong, J., Roth, A. and Su, W. J. (2022). Gaussian differential privacy.
#' *Journal of the Royal Statistical Society B* 84(1), 3--37.
#'
#' Balle, B. and Wang, Y.-X. (2018). Improving the Gaussian mechanism for
#' differential privacy: analytical calibration and optimal denoising.
#' *ICML 2018*.
#'
#' Balle, B., Barthe, G., Gaboardi, M., Hsu, J. and Sato, T. (2020).
#' Hypothesis testing interpretations and Rényi differential privacy.
#' *AISTATS 2020*.
#'
#' Canonne, C., Kamath, G. and Steinke, T. (2020). The discrete Gaussian
#' for differential privacy. *NeurIPS 2020*. arXiv:2004.00010.
#'
#' Kairouz, P., Oh, S. and Viswanath, P. (2015). The composition theorem for
#' differential privacy. *ICML 2015*. arXiv:1311.0776.
#'
#' Murtagh, J. and Vadhan, S. (2016). The complexity of computing the
#' optimal composition of differential privacy. *TCC 2016*.
#' arXiv:1507.03113.
#' @seealso [plan_release()]; [privacy_epsilon()] for one run's accounting.
#' @examples
#' book <- dp_ledger(epsilon = 2, delta = 1e-6)
#' counts <- c(patients = 120, smokers = 37)
#' laplace_mechanism(counts, sensitivity = 1, epsilon = 0.2, ledger = book)
#' gaussian_mechanism(c(mean_age = 41.2), 1 / 120, noise_multiplier = 4, ledger = book)
#' book
#' summary(book)
#' # past the budget: refused before x is read
#' try(laplace_mechanism(counts, sensitivity = 1, epsilon = 1, ledger = book))
#'
#' # Gaussian releases only, composed exactly
#' gauss <- dp_ledger(epsilon = 5, delta = 1e-6, composition = "gaussian")
#' for (i in 1:100) gaussian_mechanism(0, 1, noise_multiplier = 10, ledger = gauss)
#' summary(gauss)
#'
#' # declared first, composed by PLD: a median and a mean
#' plan <- dp_ledger(epsilon = 1, delta = 1e-6, composition = "planned")
#' plan_release(plan, "pure", epsilon = 0.25, label = "median")
#' plan_release(plan, "gaussian", epsilon = 0.5, delta = 1e-7, label = "mean")
#' x <- runif(200)
#' dp_median(x, c(0, 1), epsilon = 0.25, ledger = plan)
#' dp_mean(x, c(0, 1), epsilon = 0.5, delta = 1e-7, ledger = plan)
#' summary(plan)
#' @export
dp_ledger <- function(epsilon, delta, neighbours = c("add_remove", "replace_one"), file = NULL,
                      composition = c("renyi", "gaussian", "planned"), orders = NULL) {
  check_number(epsilon, "epsilon", "a single finite number > 0", function(v) is.finite(v) && v > 0)
  check_number(delta, "delta", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  neighbours <- check_choice(neighbours, "neighbours", neighbour_relations)
  composition <- check_choice(composition, "composition", c("renyi", "gaussian", "planned"))
  if (!is.null(orders)) {
    check_values(orders, "orders", "finite numbers > 1", function(v) is.finite(v) & v > 1, empty_ok = FALSE)
  }
  if (!is.null(file) && !(is.character(file) && length(file) == 1L && !is.na(file) && nzchar(file))) {
    arg_error("file", "NULL or a single path", file)
  }
  filter <- renyi_orders(epsilon, delta, orders)
  state <- list(version = 1L, epsilon = as.double(epsilon), delta = as.double(delta), neighbours = neighbours,
                composition = composition, orders = filter$orders, order_delta = filter$delta, charges = list(),
                plan = list())
  book <- new_ledger(state, file)
  if (!is.null(file)) ledger_open(book)
  book
}

# The Renyi filter's orders and each one's share of delta, fixed from the
# budget alone before any release (the filter is valid only so).  Given
# orders share delta equally.  By default nearly all of delta goes to one
# order: a share s costs log(1 / s) / (a - 1) in epsilon at order a, so
# equal shares over 13 orders cost 0.43 at order 7, and a share of 0.9
# still 0.018.  The order is the one at which a Gaussian composition that
# spends exactly (epsilon, delta) by the tight conversion is best, rounded
# down: Poisson-subsampled runs are best lower still, and their RDP climbs
# steeply above their best order and gently below it, while a Gaussian's
# is flat near its best.  The few others, with what is
# left, keep a ledger far from its budget reported near what it spent.
renyi_orders <- function(epsilon, delta, orders = NULL) {
  if (!is.null(orders)) {
    orders <- sort(unique(as.double(orders)))
    return(list(orders = orders, delta = split_delta(delta, rep(1, length(orders)))))
  }
  a <- budget_order(epsilon, delta)
  # a whole order loses at most a quarter of a - 1 from order 5 up; below,
  # quarters (hundredths below 2, for budgets far past log(1 / delta))
  k <- if (a >= 5) 1 else if (a >= 2) 4 else 100
  if (floor(k * a) / k > 1) a <- floor(k * a) / k
  others <- setdiff(ledger_other_orders, a)
  shares <- c(ledger_main_share, rep((1 - ledger_main_share) / length(others), length(others)))
  orders <- c(a, others)
  keep <- order(orders)
  list(orders = orders[keep], delta = split_delta(delta, shares[keep]))
}

ledger_main_share <- 0.995

# Ledgers kept from before the shares were stored split delta equally.
with_order_delta <- function(state) {
  if (is.null(state$order_delta)) state$order_delta <- split_delta(state$delta, rep(1, length(state$orders)))
  state
}
ledger_other_orders <- c(2, 4, 8, 16, 32, 64)

# delta in proportion to `shares`, summing to at most delta (rounding
# included: the union bound needs no more).
split_delta <- function(delta, shares) {
  d <- delta * shares / sum(shares)
  if (sum(d) > delta) d <- d * (1 - 2^-40)
  d
}

# The order at which RDP rho * a (Gaussian noise) is best converted, by the
# tight conversion, for the rho that gives exactly `epsilon` at `delta`.
# Where the conversion's derivative in a vanishes, rho = (log(1 / delta) -
# log(a)) / (a - 1)^2, and the epsilon there falls as a grows, to below 0
# at a = 1 / delta; about 1 + 2 log(1 / delta) / epsilon, which is higher
# (8.9 against 7.9 at epsilon 3.5, delta 1e-6).
budget_order <- function(epsilon, delta) {
  l <- -log(delta)
  at <- function(a) (l - log(a)) * (2 * a - 1) / (a - 1)^2 + log1p(-1 / a) - epsilon
  stats::uniroot(at, c(1 + 1e-9, 1 / delta), tol = 1e-12)$root
}

# The object: an environment, so that a charge made in a callee is seen by
# the caller; `state` is all it holds (settings and charges), plus the path.
new_ledger <- function(state, file = NULL) {
  env <- new.env(parent = emptyenv())
  env$state <- state
  env$file <- if (!is.null(file)) normalizePath(file, mustWork = FALSE)
  structure(list(env = env), class = "dp_ledger")
}

is_ledger <- function(x) inherits(x, "dp_ledger") && is.environment(x$env) && is.list(x$env$state)

check_ledger <- function(ledger) {
  if (!is.null(ledger) && !is_ledger(ledger)) arg_error("ledger", "NULL or a ledger made by dp_ledger()", ledger)
}

# ---- Releases -------------------------------------------------------------

#' Declare a release of a planned ledger
#'
#' With `dp_ledger(composition = "planned")`, declare each release before
#' any is made: the declarations are composed by privacy loss distributions
#' and refused past the budget. A release is then taken only if it matches a
#' declaration not yet used (the same mechanism, noise, sampling and steps).
#' A release that matches none is refused, and the message gives the
#' `plan_release()` call that would declare it.
#'
#' **By noise.** `mechanism` (`"gaussian"` or `"laplace"`) and
#' `noise_multiplier`, with `sample_rate` and `steps`, one per phase, as in
#' [privacy_epsilon()]: [dp_sgd()] and [dp_glm()] runs (a [dp_glm()] fit
#' with inference is one release of several phases), [laplace_mechanism()]
#' (`noise_multiplier = 1 / epsilon`, one step per element of `x`) and
#' [gaussian_mechanism()] given its `noise_multiplier`.
#'
#' **By epsilon.** For a release calibrated from its budget, give `epsilon`
#' (and `delta`) and no `noise_multiplier`:
#' * `plan_release(ledger, "pure", epsilon = e)`: one release that is
#'   \eqn{e}{e}-DP for the ledger's relation, whatever its kind; the private
#'   statistics ([dp_count()], [dp_sum()], [dp_mean()], [dp_var()],
#'   [dp_sd()], [dp_histogram()], [dp_table()]) at `delta = 0`, and
#'   [dp_quantile()] and [dp_median()] (the exponential mechanism) at any
#'   `delta`.
#' * `plan_release(ledger, "gaussian", epsilon = e, delta = d)`: one release
#'   of the Gaussian noise those statistics, and [gaussian_mechanism()]
#'   given `epsilon` and `delta`, draw for \eqn{(e, d)}{(e, d)}: a statistic
#'   at `delta > 0` other than a quantile.
#'
#' A pure release is composed as randomised response at its epsilon: every
#' \eqn{e}{e}-DP mechanism is a post-processing of it, in the sense of
#' hypothesis testing (Kairouz, Oh and Viswanath, 2015; Murtagh and Vadhan,
#' 2016), for any neighbour relation, so its privacy loss distribution is
#' two atoms, \eqn{+e}{+e} with probability
#' \eqn{e^e / (1 + e^e)}{exp(e) / (1 + exp(e))} and \eqn{-e}{-e} otherwise.
#' PLD composes it with the others on the grid they share, erring upwards;
#' where the pure epsilons are whole multiples of one unit the grid is laid
#' to hold their atoms. The tests check 1 to 1000 pure releases at one
#' epsilon against the exact epsilon of their composition (Kairouz, Oh and
#' Viswanath's binomial sum): never below it, and within 0.01 (in their
#' seven cases, within 4e-8); and pure releases of two epsilons with
#' Gaussian noise against their exact curve, within 0.01.
#'
#' Under `neighbours = "replace_one"` a planned ledger takes [dp_sgd()] and
#' [dp_glm()] runs and the releases declared by epsilon; a mechanism given
#' its noise multiplier is refused, as its sensitivity is for the ledger's
#' relation while a declaration's noise is for the add-or-remove one.
#'
#' @param ledger A ledger made with `composition = "planned"`, none of whose
#'   releases has been made.
#' @param mechanism `"gaussian"` or `"laplace"`, one per phase; or, with
#'   `epsilon`, `"pure"` or `"gaussian"`.
#' @param noise_multiplier The noise over the sensitivity, one per phase, as
#'   in [privacy_epsilon()]: for [laplace_mechanism()] `1 / epsilon`, for
#'   [gaussian_mechanism()] its `noise_multiplier`. Left out with `epsilon`.
#' @param sample_rate,steps As in [privacy_epsilon()], one per phase.
#'   [laplace_mechanism()] is charged one step per element of `x`. Left at 1
#'   with `epsilon`.
#' @param label A name for the release in the ledger's table.
#' @param epsilon `NULL`, or the epsilon of one release calibrated from its
#'   budget (see By epsilon), a single number in `[2^-30, 2^30]`.
#' @param delta With `mechanism = "gaussian"` and `epsilon`, the release's
#'   delta, a single number in `(0, 1)`; `NULL` otherwise.
#' @return The ledger, invisibly.
#' @references
#' Kairouz, P., Oh, S. and Viswanath, P. (2015). The composition theorem for
#' differential privacy. *ICML 2015*. arXiv:1311.0776.
#'
#' Murtagh, J. and Vadhan, S. (2016). The complexity of computing the
#' optimal composition of differential privacy. *TCC 2016*.
#' arXiv:1507.03113.
#' @seealso [dp_ledger()]
#' @examples
#' plan <- dp_ledger(epsilon = 2, delta = 1e-6, composition = "planned")
#' plan_release(plan, "laplace", noise_multiplier = 1 / 0.25, steps = 2, label = "counts")
#' plan_release(plan, "gaussian", noise_multiplier = 5, label = "mean")
#' plan_release(plan, "pure", epsilon = 0.25, label = "median")
#' plan_release(plan, "gaussian", epsilon = 0.25, delta = 1e-7, label = "sd")
#' summary(plan)
#' laplace_mechanism(c(120, 37), sensitivity = 1, epsilon = 0.25, ledger = plan)
#' x <- runif(100)
#' dp_median(x, c(0, 1), epsilon = 0.25, ledger = plan)
#' dp_sd(x, c(0, 1), epsilon = 0.25, delta = 1e-7, ledger = plan)
#' plan
#' # not declared: refused, with the call that would declare it
#' try(dp_mean(x, c(0, 1), epsilon = 0.5, ledger = plan))
#' @export
plan_release <- function(ledger, mechanism, noise_multiplier, sample_rate = 1, steps = 1, label = "planned",
                         epsilon = NULL, delta = NULL) {
  if (!is_ledger(ledger)) arg_error("ledger", "a ledger made by dp_ledger()", ledger)
  if (!is.character(label) || length(label) != 1L || is.na(label)) arg_error("label", "a single string", label)
  declared <- if (is.null(epsilon)) {
    if (!is.null(delta)) stop("`delta` is for a release declared by `epsilon`", call. = FALSE)
    if (identical(mechanism, "pure")) {
      stop("a \"pure\" release is declared by its epsilon: plan_release(ledger, \"pure\", epsilon = ...)",
           call. = FALSE)
    }
    check_accounting(noise_multiplier, "noise_multiplier", steps, 0, sample_rate, mechanism, phases = TRUE)
  } else {
    budget_declaration(mechanism, noise_multiplier, sample_rate, steps, epsilon, delta)
  }
  state <- ledger$env$state
  if (state$composition != "planned") {
    stop("`ledger` is not a planned ledger: make it with dp_ledger(composition = \"planned\")", call. = FALSE)
  }
  release <- c(list(label = label), declared, list(neighbours = state$neighbours))
  ledger_update(ledger, function(state) {
    if (length(state$charges)) {
      stop("the plan is closed: its first release has been made", call. = FALSE)
    }
    state$plan <- c(state$plan, list(c(release, list(used = FALSE))))
    spent <- planned_epsilon(state$plan, state)
    if (spent > state$epsilon) {
      stop(sprintf("the plan would spend epsilon = %s, past the ledger's budget of epsilon = %s at delta = %s",
                   format_eps(spent), format(state$epsilon), format(state$delta)), call. = FALSE)
    }
    state
  })
  invisible(ledger)
}

# A declaration by epsilon: one full-batch release whose sensitivity is for
# the ledger's relation, pure, or Gaussian at the multiplier the statistics
# and gaussian_mechanism() calibrate from (epsilon, delta).
budget_declaration <- function(mechanism, noise_multiplier, sample_rate, steps, epsilon, delta) {
  if (!(is.character(mechanism) && length(mechanism) == 1L && mechanism %in% c("pure", "gaussian"))) {
    arg_error("mechanism", "\"pure\" or \"gaussian\" with `epsilon`", mechanism)
  }
  if (!missing(noise_multiplier)) stop("give `epsilon` or `noise_multiplier`, not both", call. = FALSE)
  check_number(epsilon, "epsilon", "a single number in [2^-30, 2^30]", function(v) v >= 2^-30 && v <= 2^30)
  if (!identical(as.double(sample_rate), 1) || !identical(as.double(steps), 1)) {
    stop("a release declared by `epsilon` is one full-batch release: leave `sample_rate` and `steps` at 1",
         call. = FALSE)
  }
  epsilon <- as.double(epsilon)
  if (mechanism == "pure") {
    if (!is.null(delta)) stop("a \"pure\" release has no `delta`", call. = FALSE)
    return(list(mechanism = "pure", noise_multiplier = NA_real_, epsilon = epsilon, sample_rate = 1, steps = 1,
                own_sensitivity = TRUE))
  }
  if (is.null(delta)) stop("a \"gaussian\" release declared by `epsilon` needs its `delta`", call. = FALSE)
  check_number(delta, "delta", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  list(mechanism = "gaussian", noise_multiplier = cdp_multiplier(epsilon, delta), epsilon = NA_real_,
       sample_rate = 1, steps = 1, own_sensitivity = TRUE)
}

# The release description a charge takes, checked and recycled: one entry
# per phase of `mechanism`, `noise_multiplier` (NA for "pure"), `epsilon`
# (the pure epsilon of a "pure" phase, NA otherwise), `sample_rate` and
# `steps`, with a `label` and the release's `neighbours`.
ledger_release <- function(release) {
  n <- max(lengths(release[c("mechanism", "noise_multiplier", "epsilon", "sample_rate", "steps")]))
  get <- function(name, default) rep_len(if (is.null(release[[name]])) default else release[[name]], n)
  out <- list(label = if (is.null(release$label)) "release" else as.character(release$label)[1],
              mechanism = get("mechanism", "gaussian"), noise_multiplier = as.double(get("noise_multiplier", NA)),
              epsilon = as.double(get("epsilon", NA)), sample_rate = as.double(get("sample_rate", 1)),
              steps = as.double(get("steps", 1)), neighbours = release$neighbours,
              own_sensitivity = isTRUE(release$own_sensitivity))
  # the plan_release() arguments that declare it, where the caller knows better
  if (!is.null(release$declare)) out$declare <- as.character(release$declare)[1]
  if (!all(out$mechanism %in% c("gaussian", "laplace", "pure"))) stop("a release's mechanism is unknown", call. = FALSE)
  pure <- out$mechanism == "pure"
  if (any(!pure & !(out$noise_multiplier >= 0)) || any(pure & !(out$epsilon >= 0)) ||
      any(!(out$sample_rate > 0 & out$sample_rate <= 1)) || any(!(out$steps >= 1)) ||
      !(is.character(out$neighbours) && length(out$neighbours) == 1L)) {
    stop("a release's description is incomplete", call. = FALSE)
  }
  out
}

# ---- Costs ----------------------------------------------------------------

# The relation a release's noise is accounted for: a mechanism's noise is
# relative to the sensitivity its caller gave for the ledger's relation
# (`own_sensitivity`), dp_sgd()'s to the add-or-remove sensitivity.
cost_relation <- function(r) if (isTRUE(r$own_sensitivity)) "add_remove" else r$neighbours

# One release's Rényi divergence at the ledger's orders, added over phases.
release_rdp <- function(r, orders) {
  total <- numeric(length(orders))
  relation <- cost_relation(r)
  for (i in seq_along(r$mechanism)) {
    q <- r$sample_rate[i]
    one <- if (r$mechanism[i] == "pure") {
      rdp_pure(if (q == 1) r$epsilon[i] else sampled_pure(r$epsilon[i], q, relation), orders)
    } else if (r$noise_multiplier[i] == 0) {
      rep(Inf, length(orders))
    } else {
      rdp_phase(r$noise_multiplier[i], q, r$mechanism[i], orders, relation)
    }
    total <- total + r$steps[i] * one
  }
  total
}

# One release's pure epsilon (basic composition; Inf with Gaussian noise).
release_pure <- function(r) {
  relation <- cost_relation(r)
  sum(vapply(seq_along(r$mechanism), function(i) {
    q <- r$sample_rate[i]
    e <- switch(r$mechanism[i], gaussian = Inf, pure = r$epsilon[i],
                laplace = if (r$noise_multiplier[i] == 0) Inf else 1 / r$noise_multiplier[i])
    if (r$mechanism[i] == "laplace" && relation == "replace_one" && q == 1) e <- 2 * e
    r$steps[i] * if (q == 1) e else sampled_pure(e, q, relation)
  }, 0))
}

# mu^2 of a full-batch Gaussian release; NA for any other kind.
release_mu2 <- function(r) {
  if (!all(r$mechanism == "gaussian" & r$sample_rate == 1)) return(NA_real_)
  shift <- if (cost_relation(r) == "replace_one") 2 else 1
  sum(r$steps * (shift / r$noise_multiplier)^2)
}

# The epsilon the Rényi filter has spent on divergences `rdp` and pure
# epsilon `pure`: the smallest epsilon at which some order is within its
# budget, or the pure releases' sum (the pure filter, which costs no delta).
#
# Why a ledger that takes a release while one order a_k stays within its
# budget (epsilon converted at delta_k) is (epsilon, sum delta_k)-DP: sums
# only grow, so on every outcome some order stayed within its budget
# throughout; in a fixed ranking of the orders (the pure filter one of them,
# at delta 0), let S_k be the outcomes on which a_k is the first that did.
# S_k is read off the outcome, and on it the ledger's outcome is that of
# Feldman and Zrnic's filter at a_k alone, which is (a_k, B_k)-RDP and so
# (epsilon, delta_k)-DP.  Then P(E) = sum_k P(E and S_k) <= sum_k (e^epsilon
# P'(E and S_k) + delta_k) = e^epsilon P'(E) + sum_k delta_k.
renyi_spent <- function(rdp, state, pure = Inf) {
  a <- state$orders
  e <- rdp_convert(rdp, a, with_order_delta(state)$order_delta, "tight")
  e[is.na(e)] <- Inf
  max(0, min(e, pure))
}

renyi_total <- function(charges, state) {
  list(rdp = Reduce(`+`, lapply(charges, `[[`, "rdp"), numeric(length(state$orders))),
       pure = sum(vapply(charges, `[[`, 0, "pure")))
}

gaussian_spent <- function(mu2, delta, coarse = FALSE) {
  if (is.infinite(mu2)) return(Inf)
  mu <- sqrt(mu2)
  if (!coarse) return(gaussian_exact_epsilon(mu, delta))
  # bisection to a relative 1e-5, the upper end kept
  hi <- mu * mu / 2 + mu * stats::qnorm(delta, lower.tail = FALSE) + 1
  while (gaussian_exact_delta(hi, mu) > delta) hi <- 2 * hi
  lo <- 0
  while (hi - lo > 1e-5 * hi) {
    mid <- (lo + hi) / 2
    if (gaussian_exact_delta(mid, mu) <= delta) hi <- mid else lo <- mid
  }
  hi
}

# A list of releases (declared or made) composed by PLD, as privacy_epsilon().
# A pure phase goes in as noise multiplier 1 / epsilon (randomised response,
# its epsilon the relation's own).  A full-batch release whose sensitivity
# is for the ledger's relation is, under replace-one, one at twice its
# multiplier over the add-or-remove sensitivity, which the replace-one
# accounting doubles: exact.
planned_epsilon <- function(releases, state) {
  if (!length(releases)) return(0)
  replace <- state$neighbours == "replace_one"
  parts <- lapply(releases, function(r) {
    z <- r$noise_multiplier
    pure <- r$mechanism == "pure"
    z[pure] <- 1 / r$epsilon[pure]
    if (replace && isTRUE(r$own_sensitivity)) {
      if (any(r$sample_rate != 1)) stop("a subsampled mechanism's release is not composed by PLD here", call. = FALSE)
      z[!pure] <- 2 * z[!pure]
    }
    list(noise_multiplier = z, steps = r$steps, sample_rate = r$sample_rate, mechanism = r$mechanism)
  })
  cat_field <- function(f) unlist(lapply(parts, `[[`, f))
  phases <- list(noise_multiplier = cat_field("noise_multiplier"), steps = cat_field("steps"),
                 sample_rate = cat_field("sample_rate"), mechanism = cat_field("mechanism"))
  if (!any(phases$mechanism == "pure")) return(epsilon_of(phases, state$delta, "tight", "pld", state$neighbours))
  # the Renyi bound epsilon_of() falls back on knows no pure phase: the
  # releases' own divergences, randomised response's for pure ones
  eps <- epsilon_of(phases, state$delta, "tight", "pld", state$neighbours, with_rdp = FALSE)
  if (pld_needs_rdp(eps)) {
    rdp <- Reduce(`+`, lapply(releases, release_rdp, orders = rdp_orders))
    e <- rdp_convert(rdp, rdp_orders, state$delta, "tight")
    eps <- min(eps, e[!is.na(e)])
  }
  max(0, as.numeric(eps))
}

format_eps <- function(e) format(signif(e, 4))

# The epsilon spent after each charge of `state`, in order.
spent_path <- function(state) {
  charges <- state$charges
  if (!length(charges)) return(numeric(0))
  switch(state$composition,
    renyi = vapply(seq_along(charges), function(k) {
      total <- renyi_total(charges[seq_len(k)], state)
      renyi_spent(total$rdp, state, total$pure)
    }, 0),
    gaussian = gaussian_spent_path(charges, state$delta),
    planned = vapply(seq_along(charges), function(k) planned_epsilon(charges[seq_len(k)], state), 0))
}

gaussian_spent_path <- function(charges, delta) {
  mu2 <- cumsum(vapply(charges, `[[`, 0, "mu2"))
  vapply(mu2, gaussian_spent, 0, delta = delta)
}

ledger_spent <- function(state) {
  if (!length(state$charges)) return(0)
  switch(state$composition,
    renyi = {
      total <- renyi_total(state$charges, state)
      renyi_spent(total$rdp, state, total$pure)
    },
    gaussian = gaussian_spent(sum(vapply(state$charges, `[[`, 0, "mu2")), state$delta),
    planned = planned_epsilon(state$charges, state))
}

# ---- The entry point --------------------------------------------------------

# Charge `release` (a list from public settings only: see ledger_release())
# to `ledger`, or refuse it with an error naming the budget, what is spent
# and what the release would need.  Every release function calls this once
# its public arguments are checked and before it reads its data; with a
# file, the charge is on disk when this returns.  A NULL ledger charges
# nothing.  Returns the charge, invisibly.
charge_ledger <- function(ledger, release) {
  if (is.null(ledger)) return(invisible(NULL))
  check_ledger(ledger)
  r <- ledger_release(release)
  record <- NULL
  ledger_update(ledger, function(state) {
    record <<- ledger_admit(state, r)
    state$charges <- c(state$charges, list(record))
    if (state$composition == "planned") state$plan[[record$planned]]$used <- TRUE
    state
  })
  invisible(record)
}

# The charge's record if the ledger in `state` can take release `r`; an
# error otherwise.
ledger_admit <- function(state, r) {
  if (!identical(r$neighbours, state$neighbours)) {
    stop(sprintf("the ledger is for neighbours = \"%s\" and `%s` for \"%s\": a release must be for the ledger's relation",
                 state$neighbours, r$label, r$neighbours), call. = FALSE)
  }
  record <- r
  record$time <- format(Sys.time(), "%Y-%m-%d %H:%M:%OS3")
  after <- switch(state$composition,
    renyi = {
      record$rdp <- release_rdp(r, state$orders)
      record$pure <- release_pure(r)
      total <- renyi_total(c(state$charges, list(record)), state)
      renyi_spent(total$rdp, state, total$pure)
    },
    gaussian = {
      record$mu2 <- release_mu2(r)
      if (is.na(record$mu2)) {
        stop(sprintf(paste0("`%s` is not a full-batch Gaussian release, which is all a ledger with ",
                            "composition = \"gaussian\" takes; use composition = \"renyi\" for a mix"), r$label),
             call. = FALSE)
      }
      mu2 <- sum(vapply(state$charges, `[[`, 0, "mu2")) + record$mu2
      # delta at the budget's epsilon grows with mu: one evaluation decides
      if (is.finite(mu2) && gaussian_exact_delta(state$epsilon, sqrt(mu2)) <= state$delta) 0 else Inf
    },
    planned = {
      k <- plan_match(state$plan, r, state$neighbours)
      if (is.na(k)) {
        if (state$neighbours == "replace_one" && r$own_sensitivity && !all(r$mechanism == "pure") &&
            is.null(r$declare)) {
          stop(sprintf(paste0("`%s` was not declared in the ledger's plan: under replace-one a planned ledger takes ",
                              "dp_sgd() and dp_glm() runs and releases declared by epsilon ",
                              "(plan_release(ledger, \"pure\", epsilon = ...), or \"gaussian\" with epsilon and delta ",
                              "for gaussian_mechanism() given them), not a mechanism given its noise multiplier"),
                       r$label), call. = FALSE)
        }
        stop(sprintf(paste0("`%s` was not declared in the ledger's plan (or its declaration is used): ",
                            "declare it before the first release with %s"),
                     r$label, declaration_call(r)), call. = FALSE)
      }
      record$planned <- k
      planned_epsilon(c(state$charges, list(r)), state)
    })
  if (!(after <= state$epsilon)) {
    # the message's figures, to four digits (quickly for Gaussian DP)
    spent <- function(charges) {
      if (state$composition != "gaussian") return(ledger_spent(c(state[names(state) != "charges"], list(charges = charges))))
      gaussian_spent(sum(vapply(charges, `[[`, 0, "mu2")), state$delta, coarse = TRUE)
    }
    before <- if (length(state$charges)) spent(state$charges) else 0
    after <- spent(c(state$charges, list(record)))
    alone <- spent(list(record))
    stop(sprintf(paste0("refused: the ledger's budget is epsilon = %s at delta = %s, %s is spent, and `%s` ",
                        "would take it to %s (on its own it needs epsilon = %s)"),
                 format(state$epsilon), format(state$delta), format_eps(before), r$label, format_eps(after),
                 format_eps(alone)), call. = FALSE)
  }
  record
}

# Refuse `release` as charge_ledger() would, without charging it: for a
# check made before the release's size is known.
ledger_check <- function(ledger, release) {
  # a plan's declarations are matched whole, once the size is known
  if (is.null(ledger) || ledger$env$state$composition == "planned") return(invisible(NULL))
  ledger_admit(ledger_state(ledger), ledger_release(release))
  invisible(NULL)
}

# A mechanism's sensitivity is for whatever relation the caller means: the
# ledger's.
ledger_neighbours <- function(ledger) if (is.null(ledger)) "add_remove" else ledger$env$state$neighbours

# "fun(x)" from the expression given for x, without evaluating it.
ledger_label <- function(fun, expr) {
  text <- paste(deparse(expr, width.cutoff = 40L, nlines = 1L), collapse = "")
  if (nchar(text) > 30) text <- paste0(substr(text, 1, 27), "...")
  sprintf("%s(%s)", fun, text)
}

# The first unused declaration whose phases are the release's.  Under
# replace-one, whose sensitivity the noise is for must agree too (see
# planned_epsilon()); a pure phase's epsilon is always the relation's.
plan_match <- function(plan, r, neighbours = "add_remove") {
  near <- function(a, b) all(abs(a - b) <= 1e-12 * a)
  for (k in seq_along(plan)) {
    p <- plan[[k]]
    if (p$used) next
    if (!(identical(p$mechanism, r$mechanism) && length(p$steps) == length(r$steps) &&
          all(p$steps == r$steps) && all(p$sample_rate == r$sample_rate))) next
    pure <- p$mechanism == "pure"
    same <- near(p$noise_multiplier[!pure], r$noise_multiplier[!pure]) && near(p$epsilon[pure], r$epsilon[pure])
    if (neighbours == "replace_one" && !all(pure)) {
      same <- same && identical(isTRUE(p$own_sensitivity), isTRUE(r$own_sensitivity))
    }
    if (same) return(k)
  }
  NA_integer_
}

# The plan_release() call that declares release `r`.
declaration_call <- function(r) {
  if (!is.null(r$declare)) return(sprintf("plan_release(ledger, %s)", r$declare))
  if (identical(r$mechanism, "pure") && r$steps == 1) {
    return(sprintf("plan_release(ledger, \"pure\", epsilon = %s)", format(r$epsilon, digits = 15)))
  }
  num <- function(x) {
    x <- format(x, digits = 15, trim = TRUE)
    if (length(unique(x)) == 1L) x[1] else sprintf("c(%s)", paste(x, collapse = ", "))
  }
  m <- unique(r$mechanism)
  args <- c(if (length(m) == 1L) sprintf("\"%s\"", m) else sprintf("c(%s)", paste0("\"", r$mechanism, "\"", collapse = ", ")),
            sprintf("noise_multiplier = %s", num(r$noise_multiplier)),
            if (any(r$sample_rate != 1)) sprintf("sample_rate = %s", num(r$sample_rate)),
            if (any(r$steps != 1)) sprintf("steps = %s", num(r$steps)))
  sprintf("plan_release(ledger, %s)", paste(args, collapse = ", "))
}

# Apply `change` to the ledger's state: in memory, or on the file under its
# lock (read, change, write by rename), so that concurrent processes
# serialise.  `change` errors to refuse; nothing is written then.
ledger_update <- function(ledger, change) {
  env <- ledger$env
  if (is.null(env$file)) {
    env$state <- change(env$state)
    return(invisible(ledger))
  }
  lock <- ledger_lock(env$file)
  on.exit(ledger_unlock(lock))
  state <- ledger_read(env$file, env$state)
  state <- change(state)
  ledger_write(env$file, state)
  env$state <- state
  invisible(ledger)
}

# The state as it stands: from the file when there is one.
ledger_state <- function(ledger) {
  env <- ledger$env
  if (!is.null(env$file) && file.exists(env$file)) env$state <- ledger_read(env$file, env$state)
  env$state
}

# ---- Methods ------------------------------------------------------------------

# The table of releases: one row a phase, the spent epsilon on a release's
# last row.
ledger_table <- function(state) {
  charges <- state$charges
  path <- spent_path(state)
  rows <- lapply(seq_along(charges), function(k) {
    ch <- charges[[k]]
    m <- length(ch$mechanism)
    noise <- ifelse(ch$mechanism == "pure", sprintf("eps %s", format(signif(ch$epsilon, 4))),
                    sprintf("z = %s", format(signif(ch$noise_multiplier, 4))))
    data.frame(label = c(ch$label, rep("", m - 1)), mechanism = ch$mechanism, noise = noise,
               sampling = ifelse(ch$sample_rate == 1, "full batch", sprintf("Poisson %s", format(signif(ch$sample_rate, 4)))),
               steps = ch$steps, epsilon = c(rep(NA, m - 1), path[k]), stringsAsFactors = FALSE)
  })
  if (!length(rows)) {
    return(data.frame(label = character(0), mechanism = character(0), noise = character(0),
                      sampling = character(0), steps = numeric(0), epsilon = numeric(0)))
  }
  do.call(rbind, rows)
}

composition_name <- function(state) {
  switch(state$composition,
    renyi = {
      a <- state$orders
      d <- with_order_delta(state)$order_delta
      k <- which.max(d)
      if (length(a) == 1L) {
        sprintf("R\u00e9nyi filter at order %s", format(a))
      } else if (max(d) > 2 * min(d)) {
        sprintf("R\u00e9nyi filter at order %s (%s%% of delta) and %d more", format(a[k]),
                format(signif(100 * d[k] / state$delta, 3)), length(a) - 1L)
      } else {
        sprintf("R\u00e9nyi filter at %d orders", length(a))
      }
    },
    gaussian = "Gaussian DP filter",
    planned = "planned, by PLD")
}

#' @export
print.dp_ledger <- function(x, ...) {
  state <- ledger_state(x)
  cat(sprintf("Privacy ledger: epsilon = %s at delta = %s, neighbours \"%s\", %s%s\n",
              format(state$epsilon), format(state$delta), state$neighbours, composition_name(state),
              if (!is.null(x$env$file)) sprintf(", file %s", x$env$file) else ""))
  table <- ledger_table(state)
  if (!nrow(table)) {
    cat("No releases yet.\n")
  } else {
    table$epsilon <- ifelse(is.na(table$epsilon), "", format(round(table$epsilon, 4), nsmall = 4))
    print(table, row.names = FALSE, right = FALSE)
  }
  if (state$composition == "planned") {
    waiting <- sum(!vapply(state$plan, `[[`, NA, "used"))
    cat(sprintf("%d declared release%s not yet made.\n", waiting, if (waiting == 1) "" else "s"))
  }
  invisible(x)
}

#' @export
summary.dp_ledger <- function(object, ...) {
  state <- ledger_state(object)
  spent <- ledger_spent(state)
  out <- list(epsilon = state$epsilon, delta = state$delta, spent = spent,
              remaining = max(0, state$epsilon - spent), releases = length(state$charges),
              composition = state$composition, neighbours = state$neighbours)
  if (state$composition == "planned") out$planned <- planned_epsilon(state$plan, state)
  structure(out, class = "summary.dp_ledger")
}

#' @export
print.summary.dp_ledger <- function(x, ...) {
  cat(sprintf("Budget: epsilon = %s at delta = %s (%s)\n", format(x$epsilon), format(x$delta), x$composition))
  cat(sprintf("Spent:     %s over %d release%s\n", format(round(x$spent, 4), nsmall = 4), x$releases,
              if (x$releases == 1) "" else "s"))
  cat(sprintf("Remaining: %s\n", format(round(x$remaining, 4), nsmall = 4)))
  if (!is.null(x$planned)) cat(sprintf("Planned:   %s in all\n", format(round(x$planned, 4), nsmall = 4)))
  invisible(x)
}

# ---- Charges of the release functions ---------------------------------------

# dp_glm() charges its fit itself: the engine gets no ledger.
without_ledger <- function(args) args[names(args) != "ledger"]

# dp_sgd()'s run as one release: its Poisson-sampled Gaussian steps.
sgd_release <- function(privacy, label = "dp_sgd") {
  list(label = label, mechanism = "gaussian", noise_multiplier = privacy$noise_multiplier,
       sample_rate = privacy$sample_rate, steps = privacy$steps, neighbours = privacy$neighbours)
}

# dp_glm()'s whole fit, charged before its model frame is built: the
# training as sgd_fit() will calibrate it, and with inference the releases
# glm_inference() will make (release_noise(), one full-batch Gaussian step
# each), all from public settings.  `dots` are dp_glm()'s `...`, `family`
# the family's name.
# With method = "newton" the fit is its warm start and its steps, each one
# full-batch Gaussian release of unit sensitivity at one multiplier, as
# newton_fit() calibrates them.
glm_charge <- function(dots, epsilon, delta, n, share, family, method = "sgd") {
  ledger <- dots$ledger
  if (is.null(ledger)) return(invisible(NULL))
  check_ledger(ledger)
  setting <- function(a) if (!is.null(dots[[a]])) dots[[a]] else eval(formals(dp_sgd)[[a]], baseenv())
  check_number(delta, "delta", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  if (method == "newton") {
    steps <- if (is.null(dots$steps)) newton_steps[[family]] else dots$steps
    check_whole(steps, "steps", "NULL or a single whole number >= 1 (Newton steps)", lower = 1, upper = 100)
    accountant <- check_choice(setting("accountant"), "accountant", accountants)
    neighbours <- check_choice(setting("neighbours"), "neighbours", neighbour_relations)
    privacy <- calibrate(epsilon, delta, dots$noise_multiplier, 1, steps + 1, 1, accountant, neighbours)
    return(charge_ledger(ledger, sgd_release(privacy, "dp_glm")))
  }
  sample_rate <- if (is.null(dots$sample_rate)) default_sample_rate(n) else dots$sample_rate
  check_number(sample_rate, "sample_rate", "a single number in (0, 1]", function(v) v > 0 && v <= 1)
  steps <- dots$steps
  if (is.null(steps)) {
    epochs <- if (is.null(dots$epochs)) default_epochs(sample_rate) else dots$epochs
    check_number(epochs, "epochs", "a single finite number > 0", function(v) is.finite(v) && v > 0)
    steps <- ceiling(round(epochs / sample_rate, 9))
  }
  check_whole(steps, "steps", "a single whole number >= 1", lower = 1, upper = 1e9)
  accountant <- check_choice(setting("accountant"), "accountant", accountants)
  neighbours <- check_choice(setting("neighbours"), "neighbours", neighbour_relations)
  privacy <- calibrate(training_epsilon(epsilon, dots$noise_multiplier, share), delta, dots$noise_multiplier,
                       1, steps, sample_rate, accountant, neighbours)
  release <- sgd_release(privacy, "dp_glm")
  if (share > 0) {
    target <- if (!is.null(epsilon)) epsilon else privacy$epsilon / (1 - share)
    factors <- if (family == "gaussian") 1 else second_release
    z <- release_noise(privacy, target, factors)$noise_multiplier
    release$mechanism <- c("gaussian", rep("gaussian", length(z)))
    release$noise_multiplier <- c(privacy$noise_multiplier, z)
    release$sample_rate <- c(privacy$sample_rate, rep(1, length(z)))
    release$steps <- c(privacy$steps, rep(1, length(z)))
  }
  charge_ledger(ledger, release)
}
