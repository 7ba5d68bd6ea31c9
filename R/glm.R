#' Differentially private generalised linear models
#'
#' @description
#' Fits a logistic, linear, Poisson or multinomial regression by differentially private
#' stochastic gradient descent ([dp_sgd()]) in one call, and returns a model
#' with the usual methods ([predict()], [summary()] and the others, on
#' [their page][dp_glm-methods]).
#'
#' **Setting up a fit.** A call needs the model, the data, the budget and
#' the public scales:
#' ```
#' dp_glm(y ~ age + income, data, family = binomial(),
#'        epsilon = 1, delta = 1e-6,
#'        bounds = list(age = c(18, 100), income = c(0, 5e5)))
#' ```
#' * **`epsilon`** bounds how far one person's row can move the odds of
#'   anything inferred from the fit: by a factor of at most `exp(epsilon)`.
#'   Values of 1 or below give a strong guarantee (a factor of at most
#'   2.72); at 5 the factor is 148. The smaller it is, the more noise the
#'   fit carries. Give `noise_multiplier` instead to set the
#'   noise and be told the epsilon it spends.
#' * **`delta`** is the chance, at most, that the bound of `epsilon` fails.
#'   It has no default. Take it well below `1 / nrow(data)`, since at
#'   `1 / n` a mechanism may publish a whole row now and then; the fit warns
#'   when it is above `1 / (10 n)`. `1e-6` or `1 / n^2`, for example.
#' * **`bounds`** gives, for every numeric column the model reads, a lower
#'   and an upper bound known without looking at the rows (a published
#'   range, a unit's natural limits), in the data's own units; see Public
#'   bounds. A numeric column without bounds enters the fit as it is, on a
#'   scale the defaults take to be `[0, 1]`, and the fit warns, naming it
#'   (give `c(0, 1)` for a column already on that scale; the warning has
#'   class `"quorvantis_unbounded_warning"`). Bounds of columns
#'   the model does not read are ignored, so one list serves several models.
#' * **`steps` and `epochs`.** A step draws a Poisson sample of the rows,
#'   each row with probability `sample_rate` (by default 10% of the rows,
#'   kept within 64 to 256 rows on average), and moves the coefficients by
#'   its clipped, noisy gradient; `epochs` counts passes over the data,
#'   `steps = ceiling(epochs / sample_rate)`. The default is 10 epochs but at
#'   least 2000 steps (`epochs = max(10, 2000 * sample_rate)`), since fewer
#'   steps left small data sets short of the optimum. A given `epochs` is
#'   taken as given, without that floor: on 500 rows (`sample_rate`
#'   0.128) `epochs = 50` makes 391 steps, where the default makes 2000.
#'   The budget is spread over the steps by the accountant, so more steps
#'   mean more noise in each.
#' * **`inference = TRUE`** adds standard errors, `vcov()` and `confint()`,
#'   at 20% of the budget ([the inference page][dp_glm_inference]).
#'
#' Set the seed for a reproducible fit, and `secure = TRUE` for a release of
#' real private data (The guarantee, below). The sections below say how the
#' fit works and what it keeps private.
#'
#' @section Noisy Newton (`method = "newton"`):
#' For `binomial()`, `gaussian()` and `poisson()`, `method = "newton"` fits
#' by a few full-batch noisy Newton steps on a Fisher-consistent clipped
#' score, after Avella-Medina, Bradshaw and Loh (2023). In the centred basis
#' (above), row `i`'s residual is clamped at `h_i = C / (2 |x_i|)` and
#' centred by its expectation under the model at the current coefficients,
#' `g_i = w_i (psi_i - E psi_i) x_i`, `psi_i = clamp(mu_i - y_i, h_i)`, so
#' `|g_i| <= C` and the root of `sum g_i` is consistent when the model holds
#' (for `gaussian()`, `h_i = C / |x_i|` without the centring, the errors
#' taken as symmetric). Each step releases, in one Gaussian release of unit
#' sensitivity (parts scaled by their bounds and weighted, squares 0.5 and
#' 0.5), the sum of the `g_i` (sensitivity `C`) and the model's expected
#' derivative of it, `sum w_i E[psi_i (mu_i - y)] x_i x_i'` (for
#' `gaussian()` the rows' own `w_i 1{|mu_i - y_i| < h_i} x_i x_i'`), each
#' row clipped to the Frobenius bound `H` (`min(r2 / 4, C sqrt(r2) / 4)`
#' logistic, `r2` linear, `C sqrt(r2 mu0)` Poisson, `r2 = 1 + (p - 1) / 4`,
#' the largest squared norm of a centred row of features on `[0, 1]`; the
#' logistic and linear bounds are never reached on such features). The step
#' uses the mean of the latter half of the Hessians released so far (the
#' last alone without noise and clamp), made
#' positive definite, and is shortened to a trust region. A warm start
#' releases first the mean of a bounded transform of the response
#' (`y`; `log1p(y)` capped at 12; `y` clamped to `[-8, 8]`), which sets the
#' intercept and, for `poisson()`, the mean `mu0` that the default `C`
#' follows: `C = k sqrt(mu0) s`, `k = max(4, 0.5 sqrt(n / 2) / z)` at noise
#' multiplier `z`, a clamp of about two standard deviations of a count,
#' widened where the score's noise would be under half its sampling
#' standard deviation, and none without noise (`0.5 s` otherwise;
#' `s = sqrt(1 + (p - 1) / 12)`).
#' Steps: 6 logistic, 8 Poisson, 4 linear (`steps =`). The warm start and
#' the steps are `steps + 1` Gaussian releases at one noise multiplier,
#' composed by the accountant ([noise_multiplier()], [privacy_epsilon()]):
#' the epsilon in `$privacy` is exact and never above the budget. With
#' `inference = TRUE` the last step also releases the model's variance of
#' the score, `sum w_i^2 var(psi_i) x_i x_i'` (rows within `C^2 / 4`,
#' `C^2` linear, without clipping; weights 0.4, 0.3, 0.3), and the
#' covariance comes from the releases alone (see [the inference page][dp_glm_inference]); no
#' share of the budget is set aside. The Poisson `C`, `H` and `$privacy`
#' follow the warm start, a release. Without noise and with a bound no row
#' reaches, the fit is [glm()]'s (the test suite checks it). Measured in
#' `bench/realdesigns.md`: on real designs with simulated responses, the
#' Newton fit's intervals, where it gives them, covered at least 0.974 on
#' average (0.905 for the lowest coefficient) on every tuning and held-out
#' design: 0.99 at 8.7 times glm()'s width on a 1e4-row imbalanced
#' logistic design at epsilon 4, where `method = "sgd"` covered 0.25 (its
#' intervals are now withheld there), and 0.98 to 0.99 at 4.5 times on a
#' held-out design of correlated features; on smaller designs it withholds
#' them (see [the inference page][dp_glm_inference] for the three diagnostics).
#'
#' **Which runs by default.** `method = "sgd"`, with or without `inference`.
#' In `bench/methods.md` (point estimates, each method at its defaults),
#' DP-SGD's held-out loss with noise was on average 0.09 above glm()'s over
#' the 108 simulated cells of `bench/fit.R`, Newton's 0.42, and DP-SGD's
#' was the lower in every cell of the nine public sets; Newton was ahead on
#' the imbalanced 1e4-row logistic design and a 506-row logistic design of
#' large coefficients, where DP-SGD stops short of the optimum. Without
#' noise Newton came within 1% of glm()'s held-out loss on every public set
#' and design there, DP-SGD up to 19% above it on the public sets and 41%
#' on the imbalanced design. With `inference = TRUE` the default gives
#' intervals only where the optimiser, simulated on the released
#' curvature, reaches the optimum; they assume that the model holds, that
#' `n` is large and that the run has converged
#' ([the inference page][dp_glm_inference] lists each assumption and which
#' way it errs). Elsewhere the fit warns, `confint()` gives `NA`, and the
#' warning suggests `method = "newton"`, whose intervals assume the same
#' model and are withheld where the released Hessian's noise swamps its
#' information, where the last step is large against the noise, or where
#' the Hessian's weakest direction lies below its noise's bound.
#'
#' @section The model:
#' With the model matrix `X` (from `formula`, with its
#' intercept) and the mean `mu = linkinv(X theta + offset)`, the gradient of the
#' negative log-likelihood of row `i` is `(mu_i - y_i) x_i` for all three
#' families with their canonical links: `binomial()` (logit; the response is
#' 0/1, logical or a factor with two levels, the second being 1, as in
#' [glm()]), `gaussian()` (identity; the loss is half the squared error) and
#' `poisson()` (log; the response a count). With `family = multinomial()`
#' (or `"multinomial"`) the response is a factor with three or more
#' declared levels and the model is the multinomial logit of
#' [nnet::multinom()], the first level the baseline: class `k`'s
#' probability is proportional to `exp(x theta_k)`, with `theta_1 = 0`, and
#' row `i`'s gradient for class `k > 1` is `(p_ik - [y_i = k]) x_i`;
#' [coef()] gives a matrix, one row per class but the first. The fit starts
#' from zero (or `start`) and the result approaches the maximum-likelihood
#' fit as the noise goes down; there is no penalty (unless `penalty` is
#' given).
#'
#' An `offset()` term in the formula (a Poisson model's log exposure, say)
#' is a known per-row part of the linear predictor, with no coefficient; it
#' is evaluated on bounded columns in their own units, clamped, and a row
#' whose offset is not finite is blank. [predict()] adds it from `newdata`.
#' Not with the multinomial model or with `inference`.
#'
#' @section The basis:
#' With an intercept, the fit runs on the model matrix with
#' every other column centred at 0.5, the middle of the public range
#' `[0, 1]` of the features: `x_i - c`, `c = (0, 0.5, ..., 0.5)`, and its
#' coefficients are brought back to the model matrix's own basis (the
#' intercept less half the sum of the others) at the end, as are the
#' iterates, `start` and a `penalty`'s gradient. The model and its optimum
#' are the same; a centred row has a smaller norm, so fewer rows are
#' clipped, and Adam, whose steps follow the coordinates, need not move the
#' intercept against every slope.
#' The constant is public, so the privacy is unchanged. Without an
#' intercept, or with `inference = TRUE`, the columns are left as they are:
#' the correction of [the inference page][dp_glm_inference] was built and
#' its coverage measured for a training on the model matrix itself
#' (`bench/inference-centred.md` has the coverage on the centred basis).
#'
#' @section The clipped sums:
#' `dp_glm()` runs [dp_sgd()]'s engine with a path of
#' its own in place of a gradient function and [clip_gradients()]: row
#' `i`'s gradient `r_i x_i` (`x_i` the centred row), `r_i = (mu_i - y_i) w_i`, has norm
#' `|r_i| ||x_i||`, so it is clipped by scaling `r_i` alone, `||x_i||` taken
#' once per fit, and a batch's clipped sum is one matrix product, with no
#' per-example gradient matrix. The bound holds as in [dp_sgd()], and
#' rounding never lifts a clipped row above it: rows are clipped to
#' `max_norm * (1 - (p + 9) * 2^-52)`, `p` the number of coefficients (the
#' test suite checks the norms to 200 bits). The bits differ from those of
#' [dp_sgd()] with the gradient function and [clip_gradients()] on the
#' centred rows by rounding only. A row whose residual is not finite (a Poisson mean that overflows,
#' say) counts as a zero row, as there. For the length of the fit a copy of
#' the model matrix is kept row by row, with each row's response, weight,
#' offset and factor `max_norm / ||x_i||` beside it, so that a batch is
#' gathered in one pass.
#'
#' @section Public and private:
#' Everything the fit learns from `data` passes
#' through the noisy, clipped gradient sums (and, with `inference`, the
#' noisy releases for the standard errors), and nothing else: the returned
#' object, its printout, its warnings and its serialisation depend on the rows only
#' through the released coefficients (the iterates, with `trace = TRUE`,
#' and the releases' record, with `inference`), and every other field has
#' the same value for any two neighbouring data sets. Taken as public, and stored: the formula, the
#' family, the declared factor levels (which set the coefficients), the
#' `bounds`, the clipping bound and the settings, and `n = nrow(data)`. To keep it so:
#' * `n` is the number of rows of `data`, whatever they hold. A row counts
#'   as a blank row, whose gradient is zero, when it has a value that is
#'   missing or not finite in a variable or term of the model (`log(x)` of
#'   a negative `x` included, without a warning), a response outside the
#'   family's values (a binomial response other than 0 and 1, a negative
#'   Poisson count), a weight that is missing or outside `[0, 1]`, or when
#'   it is outside `subset`; it is still sampled, and `n` is unchanged. So
#'   no single row decides whether the fit runs: only the columns' types
#'   and the arguments do. Under `"replace_one"` every neighbour
#'   has the same `n`; under `"add_remove"` the guarantee is for the
#'   zero-out form of adding or removing a row (Kairouz et al., 2021): one
#'   data set holds the row, the other a blank row (all missing, or of
#'   weight 0) in its place, so both have `n` rows. A data set whose size is
#'   itself private should be padded to a public size with blank rows.
#' * Factor levels are the declared ones, kept whether or not a row holds
#'   them (no unused level is dropped); a character column is refused, since
#'   its levels would be the values in the rows: declare it a factor with
#'   all its levels. For the same reason a factor made inside the formula,
#'   on either side, keeps only the levels and the contrasts it has without
#'   any row: `factor(k, levels = c(2, 5, 9))`, `cut(x, breaks = c(0, 0.5, 1))` and
#'   `relevel(g, "b")` keep theirs (a value outside them makes its row
#'   blank), and `C(g, contr.treatment(3, base = which.max(table(g))))`
#'   takes the base it has on no rows (the first), while `factor(k)`, `cut(x, 3)` or `droplevels(g)`, whose
#'   levels would be the values in the rows, are refused, naming the term.
#'   Such a term reads a bounded column in its own units, clamped to its
#'   bounds, so its breaks and levels are written as for the data.
#'   A binomial factor response needs exactly two declared levels.
#' * A term whose set-up is computed from the rows (`scale(x)`,
#'   `poly(x, 2)`, `splines::ns(x, df = 3)`, any term whose prediction
#'   call R would fill in from the data) is refused, naming the term, unless
#'   all such parameters are given as constants
#'   (`scale(x, center = 0.5, scale = 0.25)`,
#'   `splines::ns(x, knots = c(0.3, 0.6), Boundary.knots = c(0, 1))`,
#'   `poly(x, 2, raw = TRUE)`). Other functions in the formula must work on
#'   each row alone: `I(x - mean(x))` is not detected and breaks the bound on
#'   one row's influence.
#' * The formula and terms keep the global environment, not the caller's
#'   frame: the variables come from `data` (and `newdata` in [predict()]),
#'   functions from the global environment and the packages it sees. The
#'   stored call keeps symbols and constants only; any other value in it
#'   (a data frame or vector passed through [do.call()], say) is replaced by
#'   a name that says it was not kept.
#'
#' No mean, range or standard deviation of the data is used, so features are
#' not centred or scaled by the data: their scale comes from `bounds`. The fit keeps no data, so [predict()]
#' needs `newdata`, and [fitted()], [residuals()] and [deviance()] are
#' errors.
#'
#' @section Public bounds:
#' `bounds` names numeric columns with a lower and an
#' upper bound known without looking at the rows (a published range, a
#' unit's natural limits). Inside the fit each such column is clamped to its
#' bounds and scaled to `[0, 1]`, `(min(max(x, lower), upper) - lower) /
#' (upper - lower)`, before the formula is evaluated, so the defaults, which
#' were chosen for features on `[0, 1]`, fit columns in any units; a bounded
#' Gaussian response is treated the same way. A transformed response
#' (`log(w) ~ x`) cannot be bounded through its column, since the bound
#' would apply before the transformation: make it a column of `data` and
#' bound that. Terms that make factors, and offsets, read bounded columns
#' clamped but in their own units; `subset` and `weights` read `data` as
#' given. The bounds are public and
#' stored; nothing about the data (how many values were clamped, a column's
#' range) is reported, warned or stored. [coef()], [summary()] and
#' [predict()] then speak the data's own units: a coefficient of a bounded
#' column that enters the model as a main effect only is divided by the
#' column's range (and the intercept shifted), and with a bounded response
#' every coefficient is multiplied by its range (and the intercept shifted
#' by its lower bound). Where a term is not linear in a bounded column
#' (`log(price)`, `price:area`, `I(price^2)`), its coefficients stay per
#' unit of the scaled column, and [summary()] says so; [predict()] is right
#' for every term, since it clamps and scales `newdata` as the fit did. The
#' iterates of `trace = TRUE` are on the scaled columns.
#'
#' Take bounds as tight as public knowledge allows: a column that fills only
#' a sliver of its bounds needs a large coefficient, which the fit reaches
#' slowly and the noise blurs (`bench/fit.md`, What the public bounds cost,
#' measures how much).
#'
#' @section Weights:
#' `weights` are case weights in `[0, 1]`: row `i`'s gradient
#' is multiplied by `weights[i]` before clipping, so one row's influence
#' stays within the bound whatever its weight. A weight of 0, `NA` or
#' outside `[0, 1]` makes a blank row.
#'
#' @section The guarantee:
#' That of [dp_sgd()]: \eqn{(\epsilon, \delta)}{(epsilon, delta)}-
#' differential privacy for the `neighbours` relation, with the epsilon
#' actually spent (never more than the budget) in `$privacy` and in
#' `summary()`. By default the noise comes from R's generator, so
#' `set.seed()` reproduces a fit, and it is not hardened for releasing real
#' private data; `secure = TRUE` draws the sample and the noise from the
#' system's secure source instead (see [dp_sgd()]).
#'
#' @section Defaults:
#' Adam with learning rate `min(0.1, 1 / sqrt(steps))`
#' (`min(0.1, 4 / sqrt(steps))` for the multinomial model), 10 epochs but
#' at least 2000 steps, batches of 10% of the rows kept within 64 to 256
#' rows on average, the centred basis (above), and the clipping bound
#' `sqrt(1 + (p - 1) / 12)` for the logistic and multinomial models with
#' `p` columns of the model matrix (the typical norm of a centred row whose
#' features spread over `[0, 1]`), `0.1 * sqrt(p)` for the linear model,
#' whose gradients are small when the response is on `[0, 1]`, and
#' `sqrt(p)` for the Poisson model (`p` is public: it follows from the
#' formula and the factor levels). A fit in the model matrix's own basis
#' (without an intercept, or with `inference = TRUE`, whose coverage was
#' measured there) clips the logistic and multinomial models at
#' `0.5 * sqrt(p)`. They were chosen by `bench/fit.R` in the source tree,
#' on simulated logistic, linear and Poisson models and on public data
#' sets with their features divided by public bounds, against [glm()],
#' the former defaults and settings that change one of them;
#' `bench/fit.md` has the figures and what each setting cost, including
#' where the defaults fall short (Poisson counts in the hundreds, whose
#' rows `sqrt(p)` clips).
#'
#' @param formula A model formula, as for [glm()]. Every variable must be a
#'   column of `data`.
#' @param data A data frame of the private rows; or, with `method =
#'   "newton"`, rows out of core: a [dp_table_source()] (a DBI connection
#'   and a table), a `tbl_dbi`, or the path of a `.parquet` or `.csv` file
#'   read through DuckDB, fitted by SQL aggregates (see
#'   [dp_table_source()] for what such a fit takes).
#' @param family `binomial()`, `gaussian()` or `poisson()` with its
#'   canonical link (logit, identity, log), a family function or name also
#'   working; or [multinomial()] (also `multinomial` or `"multinomial"`) for
#'   a factor response with three or more declared levels.
#' @param delta The budget's delta, a single number in `(0, 1)`, well below
#'   `1 / nrow(data)` (see Setting up a fit); no default.
#' @inheritParams dp_sgd
#' @param max_norm The clipping bound, a single number `> 0`; `NULL` for
#'   `sqrt(1 + (p - 1) / 12)` (logistic and multinomial; `0.5 * sqrt(p)`
#'   without an intercept or with `inference = TRUE`), `0.1 * sqrt(p)`
#'   (linear) or `sqrt(p)` (Poisson), `p` the number of columns of the model
#'   matrix.
#' @param bounds `NULL`, or public bounds in the data's own units: a named
#'   list of `c(lower, upper)`, one per numeric column of `data` to bound,
#'   such as `list(price = c(0, 8e5), area = c(0, 5000))` (see Public
#'   bounds). Columns the model does not read are ignored. The response may
#'   be bounded for `gaussian()` only, and only as the left-hand side
#'   itself.
#' @param weights `NULL`, or case weights in `[0, 1]`, one per row of
#'   `data`: a column of `data` or a vector, as for [glm()], evaluated on
#'   `data` as given; a weight that is `NA` or outside `[0, 1]` makes its row
#'   blank.
#' @param subset The rows to fit, as for [glm()]: a logical vector or
#'   expression in the columns of `data` as given (not scaled by `bounds`),
#'   or row numbers. The other rows
#'   count as blank rows (see Public and private): `n` stays `nrow(data)`.
#' @param na.action `na.omit` or `na.exclude` (the same here), or left out:
#'   a row with a missing value always counts as a blank row.
#' @param start `NULL` to start from zero, or the starting coefficients, one
#'   finite number per coefficient; they must be public (chosen without
#'   looking at the rows).
#' @param contrasts `NULL`, or a list of contrasts for factors, as for
#'   [glm()].
#' @param inference `FALSE` (the default), `TRUE` or a number in `(0, 1)`:
#'   with `TRUE`, 20% of the budget (or the share given) goes to private
#'   releases after the training, from which `vcov()`, `confint()`
#'   and the standard errors of `summary()` follow, and the coefficients are
#'   corrected for the bias of clipping and of the step size; see
#'   [the inference page][dp_glm_inference] for the
#'   method, what it assumes and how the budget is split. Not with a
#'   `penalty`.
#' @param method `"sgd"` (the default), DP-SGD by [dp_sgd()]'s engine, or
#'   `"newton"`, noisy Newton steps (see Noisy Newton); not for the
#'   multinomial model. With `"newton"`, `...` takes `noise_multiplier`,
#'   `steps` (Newton steps), `accountant`, `neighbours`, `secure`, `trace`
#'   and `progress` only.
#' @param levels For a table or file as `data` only ([dp_table_source()]):
#'   the declared levels of each column that enters as a factor, a named
#'   list such as `list(region = c("north", "south"))`.
#' @param ... Further arguments to [dp_sgd()]: `noise_multiplier`,
#'   `sample_rate`, `epochs`, `steps`, `optimizer`,
#'   `learning_rate`, `average`, `accountant`, `neighbours`, `secure`,
#'   `trace`, `progress`, `penalty` (a function of the coefficients on the
#'   scaled columns, see Public bounds), `ledger` (see [dp_ledger()]: the
#'   training and the inference releases are charged together, before the
#'   rows are read). An argument of [glm()] that the fit does not
#'   support (`control`, `etastart`, ...) is refused by name; an offset is
#'   given in the formula, `offset(log(exposure))`.
#' @return An object of class `"dp_glm"`: a list with `coefficients` (in
#'   the data's own units, see Public bounds), `privacy` (as from
#'   [dp_sgd()]), `family`, `n` (`nrow(data)`), the `formula`, `terms`,
#'   `xlevels` and `contrasts` needed by `predict()`, the `bounds`, with
#'   bounds the coefficients on the scaled columns `scaled_coefficients` and
#'   the bounded columns whose terms they stay in `scaled_terms`, the
#'   `call`, with `trace = TRUE`, the iterates `trace`, and with
#'   `inference`, the record of its release, `inference` (see
#'   [the inference page][dp_glm_inference]).
#' @references
#' Avella-Medina, M., Bradshaw, C. and Loh, P.-L. (2023). Differentially
#' private inference via noisy optimization. *The Annals of Statistics*
#' 51(5), 2067--2092.
#'
#' Kairouz, P., McMahan, B., Song, S., Thakkar, O., Thakurta, A. and Xu, Z.
#' (2021). Practical and private (deep) learning without sampling or
#' shuffling. *Proceedings of the 38th International Conference on Machine
#' Learning*, PMLR 139, 5213--5225. arXiv:2103.00039.
#' @seealso [The methods][dp_glm-methods] `predict()`, `summary()` and the rest;
#'   [their inference page][dp_glm_inference] for standard errors, `vcov()` and
#'   `confint()`;
#'   [dp_sgd()], the engine; the worked example
#'   `vignette("private-training", package = "Quorvantis")`.
#' @examples
#' data(biopsy, package = "MASS")
#' # cytological scores from 1 to 10: public bounds, in the scores' own units
#' scores <- list(V1 = c(0, 10), V3 = c(0, 10), V6 = c(0, 10))
#' set.seed(1)
#' fit <- dp_glm(class ~ V1 + V3 + V6, data = biopsy, family = binomial(),
#'               epsilon = 1, delta = 1e-6, bounds = scores)
#' fit
#' summary(fit)
#' head(predict(fit, biopsy, type = "response"))
#' fit$privacy$epsilon
#' @importFrom stats binomial
#' @export
dp_glm <- function(formula, data, family = binomial(), epsilon = NULL, delta,
                   max_norm = NULL, bounds = NULL, weights = NULL, subset = NULL, na.action,
                   start = NULL, contrasts = NULL, inference = FALSE, method = c("sgd", "newton"),
                   levels = NULL, ...) {
  call <- public_call(match.call())
  share <- check_inference(inference)
  method <- check_choice(method, "method", c("sgd", "newton"))
  call[[1L]] <- quote(dp_glm)
  check_passed_on(names(match.call(expand.dots = FALSE)$...), method)
  family <- glm_family(family)
  if (method == "newton" && family$family == "multinomial") {
    stop("`method = \"newton\"` fits binomial(), gaussian() and poisson() models: use method = \"sgd\"",
         call. = FALSE)
  }
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    arg_error("formula", "a two-sided formula such as y ~ x", formula)
  }
  if (is_table_data(data)) {
    # out of core (R/glm-table.R)
    if (!missing(subset) || !is.null(contrasts)) {
      stop("a table or file as `data` takes neither `subset` nor `contrasts` in this version", call. = FALSE)
    }
    return(table_glm(formula, data, family, epsilon, delta, max_norm, bounds,
                     if (!missing(weights)) substitute(weights), levels, start, share > 0, list(...), call, method))
  }
  if (!is.data.frame(data)) arg_error("data", "a data frame", data)
  if (!is.null(levels)) {
    stop("`levels` is for a table or file as `data`: in a data frame, declare each factor with its levels",
         call. = FALSE)
  }
  if (!missing(na.action)) check_na_action(na.action)
  if (!is.null(contrasts) && !is.list(contrasts)) arg_error("contrasts", "NULL or a list", contrasts)
  formula <- public_formula(formula)
  check_columns(formula, data)
  n <- nrow(data)
  if (n < 1L) stop("`data` must have at least one row", call. = FALSE)
  if (missing(delta)) {
    stop(sprintf(paste0("`delta` is missing: give the budget's delta, a number in (0, 1) well below ",
                        "1 / nrow(data) = %s (see ?dp_glm, Setting up a fit)"), format(signif(1 / n, 3))),
         call. = FALSE)
  }
  # the whole fit is charged to `ledger` before the rows are read (R/ledger.R)
  glm_charge(list(...), epsilon, delta, n, share, family$family, method)
  bounds <- check_bounds(bounds, formula, data, family)
  frame <- bounded_frame(formula, data, bounds)
  terms <- attr(frame, "terms")
  # the terms read in the data's own units, kept with the terms for the
  # methods
  attr(terms, "own_units") <- attr(frame, "own_units")
  frame <- public_factors(terms, frame, data)
  check_public_terms(terms, frame)
  warn_unbounded(terms, frame, data, bounds, family)
  x <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
  if (ncol(x) == 0L) {
    arg_error("formula", "a formula with at least one coefficient", formula, what = deparse1(formula))
  }
  offset <- glm_offset(frame, family, if (method == "sgd") share else 0)
  # subset and weights read the data as given, not the scaled columns
  w <- row_weights(if (!missing(weights)) substitute(weights), if (!missing(subset)) substitute(subset),
                   data, parent.frame())
  y <- stats::model.response(frame)
  # the response as doubles, NA where it is missing or outside the family's
  # values: such a row is blank, as one with a missing feature is
  response <- glm_response(y, family, names(frame)[1])
  # a blank row: zero weight, zero features, a zero response and offset
  blank <- w == 0 | rowSums(!is.finite(x)) > 0 | is.na(response) | !is.finite(offset)
  w[blank] <- 0
  x[blank, ] <- 0
  response[blank] <- 0
  offset[blank] <- 0
  # the declared classes of a multinomial response; one column of
  # coefficients for each but the first
  classes <- if (family$family == "multinomial") levels(y)
  # a fit with inference trains in the model matrix's own basis, for which
  # its correction of the clipping bias was made and measured
  basis <- centred_basis(colnames(x), coefficient_blocks(classes), centre = share == 0)
  sums <- glm_sums(centre_columns(x, basis), glm_targets(response, classes), w, glm_mean(family, classes),
                   if (!is.null(attr(terms, "offset"))) offset)
  theta <- stats::setNames(numeric(ncol(x) * coefficient_blocks(classes)),
                           coefficient_names(colnames(x), classes))
  if (!is.null(start)) {
    expected <- sprintf("NULL or %d finite numbers, one per coefficient", length(theta))
    check_values(start, "start", expected)
    if (length(start) != length(theta)) arg_error("start", expected, start)
    theta[] <- as.double(if (is.matrix(start)) t(start) else start)
  }
  if (method == "newton") {
    return(newton_glm(x, response, w, offset, family, n, epsilon, delta, max_norm, share > 0, theta,
                      list(...), list(formula = formula, terms = terms, bounds = bounds, frame = frame,
                                      call = call)))
  }
  if (is.null(max_norm)) max_norm <- default_bound(ncol(x), family$family, centred = !is.null(basis$centred))
  args <- c(without_ledger(list(...)), list(rate_rule = default_rate_rule(family$family)))
  if (!is.null(args$penalty)) args$penalty <- penalty_in_basis(args$penalty, basis$to_theta)
  centred <- theta
  centred[] <- basis$from_theta %*% theta
  fit <- if (share == 0) {
    fit <- do.call(sgd_fit, c(list(sums, centred, n, epsilon = epsilon, delta = delta, max_norm = max_norm), args))
    from_basis(fit, basis$to_theta)
  } else {
    inferred_sgd(sums, centred, n, epsilon, delta, max_norm, share, args, family, x, response, w, classes,
                 basis)
  }
  inference <- if (share > 0) inference_record(fit$inference, colnames(x), classes, terms, bounds)
  if (share > 0) warn_diagnostic(inference$diagnostic)
  fit$theta <- coefficient_matrix(fit$theta, colnames(x), classes)
  own <- own_units(fit$theta, terms, bounds)
  structure(list(coefficients = own$coefficients, privacy = fit$privacy, family = family, n = n,
                 formula = formula, terms = terms, bounds = bounds,
                 scaled_coefficients = if (length(bounds)) fit$theta, scaled_terms = own$scaled,
                 classes = classes, xlevels = stats::.getXlevels(terms, frame),
                 contrasts = attr(x, "contrasts"), call = call, trace = fit$trace, inference = inference),
            class = "dp_glm")
}

# Public bounds: a named list of c(lower, upper) for numeric columns.  Only
# those of columns the model reads are kept, so one list serves several
# models of the same data; the response only for gaussian(), and only as
# the left-hand side itself, since a bound applies before a transformation.
check_bounds <- function(bounds, formula, data, family) {
  if (is.null(bounds)) return(NULL)
  expected <- "NULL or a named list of c(lower, upper), one per numeric column of `data`"
  if (!is.list(bounds) || is.object(bounds) || !length(bounds) || is.null(names(bounds)) ||
      any(!nzchar(names(bounds))) || anyDuplicated(names(bounds))) {
    arg_error("bounds", expected, bounds)
  }
  for (v in names(bounds)) {
    b <- bounds[[v]]
    if (!is_plain_numeric(b) || length(b) != 2L || anyNA(b) || !all(is.finite(b)) || !(b[1] < b[2]) ||
        !is.finite(b[2] - b[1])) {
      arg_error(sprintf("bounds$%s", v), "c(lower, upper), two finite numbers with lower < upper and a finite range",
                b)
    }
  }
  bounds <- bounds[intersect(names(bounds), columns_read(formula, data))]
  if (!length(bounds)) return(NULL)
  lhs <- formula[[2L]]
  for (v in names(bounds)) {
    if (!is.numeric(data[[v]]) || is.object(data[[v]])) {
      stop(sprintf("`bounds` names `%s`, which must be a numeric column to be bounded, not %s", v,
                   shape_of(data[[v]])), call. = FALSE)
    }
    if (!(v %in% all.vars(lhs))) next
    if (family$family != "gaussian") {
      stop(sprintf("`bounds` names the response `%s`: only a gaussian() response may be bounded", v),
           call. = FALSE)
    }
    if (!identical(lhs, as.name(v))) {
      stop(sprintf(paste0("`bounds` names `%s`, which the response `%s` transforms: the bound would apply ",
                          "before the transformation; make the transformed response a column of `data` ",
                          "and bound that column"), v, deparse1(lhs)), call. = FALSE)
    }
  }
  lapply(bounds, as.double)
}

# Each bounded column clamped and scaled to [0, 1] (or with `scale =
# FALSE` clamped only); other columns untouched.
apply_bounds <- function(data, bounds, scale = TRUE) {
  for (v in intersect(names(bounds), names(data))) {
    b <- bounds[[v]]
    clamped <- pmin(pmax(as.double(data[[v]]), b[1]), b[2])
    data[[v]] <- if (scale) (clamped - b[1]) / (b[2] - b[1]) else clamped
  }
  data
}

# The model frame with the bounded columns clamped and scaled to [0, 1].
# A term that makes a factor, and an offset, are evaluated on the columns
# clamped but in their own units: their constants (the breaks of cut(), the
# levels of factor()) and an exposure are written in those units.  Which
# terms these are follows from the formula and the columns' types alone;
# their indices among the frame's columns are kept as "own_units".  A
# non-finite value in a column read becomes NA first, so its row is blank
# whatever the term (splines::ns() would stop at an Inf, and one row would
# decide whether the fit runs).  `xlev` as for model.frame(), in predict().
bounded_frame <- function(formula, data, bounds, xlev = NULL) {
  data <- blank_non_finite(data, formula)
  # silent: a warning such as log()'s "NaNs produced" would tell of a row;
  # such a value makes a blank row
  frame <- suppressWarnings(stats::model.frame(formula, apply_bounds(data, bounds), na.action = stats::na.pass,
                                               xlev = xlev))
  own <- integer(0)
  if (length(bounds)) {
    terms <- attr(frame, "terms")
    vars <- attr(terms, "variables")
    clamped <- apply_bounds(data, bounds, scale = FALSE)
    for (k in seq_along(vars)[-1L]) {
      e <- vars[[k]]
      made <- frame[[k - 1L]]
      if (is.name(e) || !any(all.vars(e) %in% names(bounds)) ||
          !((k - 1L) %in% attr(terms, "offset") || is.factor(made) || is.character(made))) next
      made <- suppressWarnings(eval(e, clamped, globalenv()))
      name <- names(frame)[k - 1L]
      if (!is.null(xlev[[name]])) made <- factor(made, levels = xlev[[name]])
      frame[[k - 1L]] <- made
      own <- c(own, k - 1L)
    }
  }
  attr(frame, "own_units") <- own
  frame
}

# The model's offset, zero where there is none.  An offset is a known
# per-row term of the linear predictor; not with the multinomial model,
# nor with inference, whose releases have no place for it.
glm_offset <- function(frame, family, share) {
  offset <- stats::model.offset(frame)
  if (is.null(offset)) return(numeric(nrow(frame)))
  if (family$family == "multinomial") {
    stop("`formula` has an offset() term, which the multinomial model does not take", call. = FALSE)
  }
  if (share > 0) {
    stop("`formula` has an offset() term, which `inference` does not take: fit with inference = FALSE",
         call. = FALSE)
  }
  as.double(offset)
}

# Numeric columns without bounds enter the fit as they are, on a scale the
# defaults take to be [0, 1].  Said by a warning naming them: which columns
# are numeric is public, so this tells nothing of the rows.  Terms that make
# factors, offsets and a binomial or Poisson response need no bound.
warn_unbounded <- function(terms, frame, data, bounds, family) {
  vars <- as.list(attr(terms, "variables"))[-1L]
  skip <- c(attr(terms, "offset"), if (attr(terms, "response") == 1L && family$family != "gaussian") 1L)
  read <- character(0)
  for (k in setdiff(seq_along(vars), skip)) {
    made <- frame[[k]]
    if (is.factor(made) || is.character(made) || is.logical(made)) next
    read <- c(read, all.vars(vars[[k]]))
  }
  read <- unique(intersect(read, names(data)))
  loose <- read[vapply(read, function(v) is.numeric(data[[v]]) && !is.object(data[[v]]), NA) &
                  !(read %in% names(bounds))]
  if (!length(loose)) return(invisible())
  message <- sprintf(paste0("numeric %s without `bounds` %s taken as %s, on a scale the defaults take to be ",
                         "[0, 1]: %s; give %s public bounds in the data's own units, such as bounds = ",
                         "list(%s = c(lower, upper)), or c(0, 1) for a column already on [0, 1]"),
                  if (length(loose) == 1L) "column" else "columns", if (length(loose) == 1L) "is" else "are",
                  if (length(loose) == 1L) "it is" else "they are",
                  paste0("`", loose, "`", collapse = ", "), if (length(loose) == 1L) "its" else "their",
                  loose[1])
  # classed, so that a caller may handle this warning alone
  warning(structure(class = c("quorvantis_unbounded_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The coefficients on the scaled columns brought back to the data's own
# units where the model is linear in a column: a bounded column that is a
# main effect only, and a bounded gaussian() response that is the left-hand
# side itself.  `scaled` names the bounded columns left in scaled units.
# The variables read in the data's own units (see bounded_frame()), whose
# indices the terms keep as "own_units", are left out.
own_units <- function(theta, terms, bounds) {
  if (!length(bounds) || !is.matrix(theta)) return(own_units_vector(theta, terms, bounds))
  # a multinomial fit: each class's row alike
  rows <- lapply(seq_len(nrow(theta)), function(k) own_units_vector(theta[k, ], terms, bounds))
  out <- theta
  for (k in seq_along(rows)) out[k, ] <- rows[[k]]$coefficients
  list(coefficients = out, scaled = rows[[1L]]$scaled)
}

own_units_vector <- function(theta, terms, bounds) {
  if (!length(bounds)) return(list(coefficients = theta, scaled = NULL))
  own <- attr(terms, "own_units")
  vars <- as.list(attr(terms, "variables"))[-1L]
  has_response <- attr(terms, "response") == 1L
  lhs <- if (has_response) vars[[1L]]
  vars <- vars[setdiff(seq_along(vars), c(own, if (has_response) 1L))]
  intercept <- attr(terms, "intercept") == 1L && "(Intercept)" %in% names(theta)
  labels <- attr(terms, "term.labels")
  factors <- attr(terms, "factors")
  out <- theta
  scaled <- character(0)
  features <- setdiff(names(bounds), if (has_response) all.vars(lhs))
  for (v in features) {
    b <- bounds[[v]]
    inside <- vapply(vars, function(e) v %in% all.vars(e), NA)
    plain <- vapply(vars, function(e) identical(e, as.name(v)), NA)
    in_terms <- if (any(plain)) sum(factors[v, ] > 0) else 0
    linear <- sum(inside) == 1L && any(plain) && in_terms == 1L && v %in% labels &&
      v %in% names(theta) && (intercept || b[1] == 0)
    if (!linear) {
      if (any(inside)) scaled <- c(scaled, v)
      next
    }
    out[[v]] <- theta[[v]] / (b[2] - b[1])
    if (intercept) out[["(Intercept)"]] <- out[["(Intercept)"]] - theta[[v]] * b[1] / (b[2] - b[1])
  }
  if (has_response && is.symbol(lhs) && as.character(lhs) %in% names(bounds)) {
    b <- bounds[[as.character(lhs)]]
    if (intercept || b[1] == 0) {
      out <- out * (b[2] - b[1])
      if (intercept) out[["(Intercept)"]] <- out[["(Intercept)"]] + b[1]
    } else {
      scaled <- c(scaled, as.character(lhs))
    }
  }
  list(coefficients = out, scaled = if (length(scaled)) scaled)
}

# Arguments of dp_sgd() that dp_glm() passes on, and those of glm() that it
# has no use for.
passed_on <- c("noise_multiplier", "sample_rate", "epochs", "steps", "optimizer", "learning_rate",
               "average", "accountant", "neighbours", "secure", "trace", "progress", "penalty", "ledger")
glm_only <- c("control", "model", "method", "x", "y", "singular.ok", "etastart",
              "mustart")

# Names only: a value is never evaluated or quoted (it may be the data).
check_passed_on <- function(given, method = "sgd") {
  if (is.null(given)) return(invisible())
  if (any(!nzchar(given))) {
    stop("arguments after `contrasts` must be named: noise_multiplier = , epochs = , ...", call. = FALSE)
  }
  for (a in given) {
    if (method == "newton" && a %in% setdiff(passed_on, newton_passed_on)) {
      stop(sprintf("`%s` is an argument of method = \"sgd\", not of method = \"newton\"", a), call. = FALSE)
    }
    if (a %in% passed_on) next
    if (a == "offset") stop("`offset` is given in the formula in dp_glm(): y ~ x + offset(log(exposure))", call. = FALSE)
    if (a %in% glm_only) stop(sprintf("`%s` is an argument of glm() that dp_glm() does not support", a), call. = FALSE)
    stop(sprintf("`%s` is not an argument of dp_glm() or dp_sgd()", a), call. = FALSE)
  }
}

check_na_action <- function(na.action) {
  ok <- if (is.character(na.action)) identical(na.action, "na.omit") || identical(na.action, "na.exclude")
        else identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude)
  if (!ok) {
    arg_error("na.action", "na.omit or na.exclude (a row with a missing value counts as a blank row)",
              na.action)
  }
}

# The formula in the global environment: the caller's frame, which may hold
# the data, must not travel with the fit.
public_formula <- function(formula) {
  environment(formula) <- globalenv()
  formula
}

# The call with symbols and constants only.  Anything else in it (a data
# frame or vector put there by do.call(), say) is replaced by a name that
# says it was not kept; a formula or family object by its plain form.
public_call <- function(call) {
  clean <- function(e) {
    if (is.symbol(e) || is.null(e)) return(e)
    if (inherits(e, "formula")) {
      e <- unclass(e)
      attr(e, ".Environment") <- NULL
    }
    if (inherits(e, "family")) return(call(e$family))
    if (is.call(e)) {
      for (i in seq_along(e)) if (!is.null(e[[i]])) e[[i]] <- clean(e[[i]])
      return(e)
    }
    if (is.atomic(e) && length(e) == 1L && is.null(attributes(e))) return(e)
    as.name(if (is.data.frame(e)) "<data frame not kept>" else "<value not kept>")
  }
  clean(call)
}

# Every variable a column of `data` of a type that enters a model; no
# character column, whose levels would be the rows' values.
check_columns <- function(formula, data) {
  vars <- all.vars(formula)
  missing_cols <- setdiff(vars, c(".", names(data)))
  if (length(missing_cols)) {
    stop(sprintf("`formula` names %s not in `data`: %s",
                 if (length(missing_cols) == 1L) "a column" else "columns",
                 paste0("`", missing_cols, "`", collapse = ", ")), call. = FALSE)
  }
  for (v in columns_read(formula, data)) {
    col <- data[[v]]
    if (is.character(col)) {
      stop(sprintf(paste0("`data` column `%s` is character, whose levels would be the values in the rows; ",
                          "declare it a factor with all its levels: factor(%s, levels = ...)"), v, v),
           call. = FALSE)
    }
    if (!(is.numeric(col) || is.logical(col) || is.factor(col)) ||
        inherits(col, c("Date", "POSIXt", "difftime")) || is.list(col)) {
      stop(sprintf("`data` column `%s` must be numeric, logical or a factor to enter the model, not %s",
                   v, shape_of(col)), call. = FALSE)
    }
  }
}

# A non-finite value in a column the formula reads becomes NA before the
# terms are evaluated, so its row is blank whatever the term: a term such
# as splines::ns() would otherwise stop at an Inf, and one row would decide
# whether the fit runs.
blank_non_finite <- function(data, formula) {
  for (v in columns_read(formula, data)) {
    infinite <- is.infinite(data[[v]])
    if (any(infinite)) data[[v]][infinite] <- NA
  }
  data
}

# The columns of `data` a formula reads: all of them for `.`.
columns_read <- function(formula, data) {
  vars <- all.vars(formula)
  if ("." %in% vars) names(data) else intersect(vars, names(data))
}

# A factor made inside the formula keeps only the levels it has without
# any row: it is evaluated once more on `data` with no rows, which keeps
# the declared levels, and its values are set to those levels (a value
# outside them makes its row blank).  factor(k, levels = c(2, 5, 9)),
# cut(x, breaks = c(0, 0.5, 1)), relevel(g, "b") and interaction(g, h)
# keep what they had; factor(k), cut(x, 3) or droplevels(g), whose levels
# would be the values in the rows (and with them the coefficients' names
# and number), have none and are refused.  Whether a term passes depends
# on the formula and the columns' types and declared levels alone, and so
# do the contrasts, taken from the evaluation without rows too.
public_factors <- function(terms, frame, data) {
  vars <- attr(terms, "variables")
  blank <- data[0L, , drop = FALSE]
  for (k in seq_along(vars)[-1L]) {
    made <- frame[[k - 1L]]
    if (!(is.factor(made) || is.character(made)) || is.name(vars[[k]])) next
    empty <- tryCatch(suppressWarnings(eval(vars[[k]], blank, globalenv())), error = function(e) NULL)
    if (!is.factor(empty) || !length(levels(empty))) {
      stop(sprintf(paste0("the term `%s` makes a factor whose levels would be the values in the rows; ",
                          "give its levels as constants, as in factor(k, levels = c(2, 5, 9)) or ",
                          "cut(x, breaks = c(0, 0.5, 1)), or make it a column of `data` declared with its levels"),
                   deparse1(vars[[k]])), call. = FALSE)
    }
    # the levels and the contrasts (C()) are those without rows: a
    # contrast computed from the rows, C(g, contr.treatment(3, base =
    # which.max(table(g)))), would set the coefficients and their names
    if (!identical(levels(made), levels(empty)) || is.character(made) ||
        !identical(attr(made, "contrasts"), attr(empty, "contrasts"))) {
      made <- factor(made, levels = levels(empty), exclude = NULL)
      attr(made, "contrasts") <- attr(empty, "contrasts")
      frame[[k - 1L]] <- made
    }
  }
  frame
}

# A term whose prediction call R fills in from the rows (scale(), poly(),
# splines::ns() and bs(), ...) carries statistics of the data; it passes only
# when every parameter so filled in was given as a constant (or is a default
# that does not read the data).
check_public_terms <- function(terms, frame) {
  vars <- attr(terms, "variables")
  pred <- attr(terms, "predvars")
  if (is.null(pred)) return(invisible())
  for (k in seq_along(vars)[-1L]) {
    if (identical(vars[[k]], pred[[k]]) || constant_setup(vars[[k]], pred[[k]])) next
    stop(sprintf(paste0("the term `%s` is set up from the rows (its parameters would be statistics of the data); ",
                        "give them as constants, as in scale(x, center = 0.5, scale = 0.25) or ",
                        "splines::ns(x, knots = c(0.3, 0.6), Boundary.knots = c(0, 1)), ",
                        "or bring the column to a public scale before fitting"),
                 deparse1(vars[[k]])), call. = FALSE)
  }
  invisible()
}

constant_setup <- function(given, filled) {
  if (!is.call(given) || !is.call(filled) || !identical(given[[1L]], filled[[1L]])) return(FALSE)
  fun <- tryCatch(eval(given[[1L]], globalenv()), error = function(e) NULL)
  if (!is.function(fun) || is.primitive(fun)) return(FALSE)
  given <- tryCatch(match.call(fun, given), error = function(e) NULL)
  filled <- tryCatch(match.call(fun, filled), error = function(e) NULL)
  if (is.null(given) || is.null(filled)) return(FALSE)
  defaults <- formals(fun)
  # constants only: base R's functions and no variable, so nothing of the rows
  value <- function(e) tryCatch(list(eval(e, baseenv())), error = function(err) NULL)
  for (a in setdiff(names(filled)[-1L], "")) {
    if (a %in% names(given) && identical(given[[a]], filled[[a]])) next
    target <- value(filled[[a]])
    source <- if (a %in% names(given)) given[[a]] else defaults[[a]]
    if (is.null(source) && a %in% names(given)) return(FALSE)
    got <- if (is.null(source)) list(NULL) else value(source)
    if (is.null(target) || is.null(got) ||
        !isTRUE(all.equal(got[[1L]], target[[1L]], check.attributes = FALSE))) return(FALSE)
  }
  TRUE
}

# Each row's weight: `weights` (in [0, 1]) times membership of `subset`,
# both evaluated as glm() does, in `data` as given and then the caller's
# frame.  Their type and length are checked; a weight outside [0, 1], NA
# or NaN makes its row blank, as a missing feature does, so that no single
# row decides whether the fit runs.
row_weights <- function(weights, subset, data, env) {
  n <- nrow(data)
  w <- eval(weights, data, env)
  if (is.null(w)) {
    w <- rep(1, n)
  } else {
    if (!(is_plain_numeric(w) || is.logical(w) && !is.object(w)) || length(w) != n) {
      arg_error("weights", "NULL or numbers in [0, 1], one per row of `data`", w, what = shape_of(w))
    }
    w <- as.double(w)
    w[is.na(w) | !(w >= 0 & w <= 1)] <- 0
  }
  s <- eval(subset, data, env)
  if (is.null(s)) return(w)
  keep <- if (is.logical(s) && !is.object(s) && length(s) %in% c(1L, n)) {
    rep_len(!is.na(s) & s, n)
  } else if (is_plain_numeric(s) && !anyNA(s) && all(abs(s) >= 1 & abs(s) <= n & s == floor(s)) &&
             (all(s > 0) || all(s < 0))) {
    if (all(s > 0)) seq_len(n) %in% s else !(seq_len(n) %in% -s)
  } else {
    arg_error("subset", "a logical vector with one value per row of `data`, or row numbers (all positive or all negative)", s,
              what = shape_of(s))
  }
  w * keep
}
