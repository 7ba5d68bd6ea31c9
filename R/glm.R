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
  # a blank row: zero weight, zero features, a zero response and offset.
  # The rows are scanned for a value that is not finite only when there is
  # one (min() or max() is then not finite): two passes without a copy
  finite <- is.finite(min(x)) && is.finite(max(x))
  blank <- w == 0 | (if (finite) FALSE else rowSums(!is.finite(x)) > 0) | is.na(response) | !is.finite(offset)
  w[blank] <- 0
  x[blank, ] <- 0
  response[blank] <- 0
  offset[blank] <- 0
  # the declared classes of a multinomial response; one column of
  # coefficients for each but the first
  classes <- if (family$family == "multinomial") levels(y)
  dp_glm_fit(x, response, w, offset, family, classes, n, epsilon, delta, max_norm, share, start, list(...),
             list(formula = formula, terms = terms, bounds = bounds, frame = frame, call = call), method)
}

# The worker of dp_glm(), as glm.fit() is glm()'s: it fits a model matrix
# `x` (blank rows zero, with weight 0), `response` (doubles; a multinomial
# class's index), weights `w` and `offset`, with `classes` the declared
# levels of a multinomial response, `share` the budget's share for
# inference and `args` the arguments in dp_glm()'s `...`.  `public` holds
# what the fit keeps of the front end: formula, terms, bounds, the frame
# (for its factor levels) and the call.  The estimators are in
# R/glm-sgd.R and R/glm-newton.R.
dp_glm_fit <- function(x, response, w, offset, family, classes, n, epsilon, delta, max_norm, share, start,
                       args, public, method = "sgd") {
  theta <- stats::setNames(numeric(ncol(x) * coefficient_blocks(classes)),
                           coefficient_names(colnames(x), classes))
  if (!is.null(start)) {
    expected <- sprintf("NULL or %d finite numbers, one per coefficient", length(theta))
    check_values(start, "start", expected)
    if (length(start) != length(theta)) arg_error("start", expected, start)
    theta[] <- as.double(if (is.matrix(start)) t(start) else start)
  }
  if (method == "newton") {
    return(newton_glm(x, response, w, offset, family, n, epsilon, delta, max_norm, share > 0, theta, args,
                      public))
  }
  sgd_glm(x, response, w, offset, family, classes, n, epsilon, delta, max_norm, share, theta, args, public)
}

# The "dp_glm" object of an estimator's `fit` (its coefficients in the
# bounded units, privacy and trace), with the front end's `public` settings
# and the inference record.
new_dp_glm <- function(fit, family, n, public, classes, contrasts, inference) {
  own <- own_units(fit$theta, public$terms, public$bounds)
  structure(list(coefficients = own$coefficients, privacy = fit$privacy, family = family, n = n,
                 formula = public$formula, terms = public$terms, bounds = public$bounds,
                 scaled_coefficients = if (length(public$bounds)) fit$theta, scaled_terms = own$scaled,
                 classes = classes, xlevels = stats::.getXlevels(public$terms, public$frame),
                 contrasts = contrasts, call = public$call, trace = fit$trace, inference = inference),
            class = "dp_glm")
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
