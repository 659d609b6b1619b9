# Reference numbers of the report-table tests, from base R and lme4. Run from this folder:
#   Rscript report_references.R
# and commit the JSON it writes; CI reads only the JSON.
suppressMessages(library(lme4))
fmt <- function(x) formatC(x, digits = 17, format = "g")
pairs <- list()
put <- function(name, value) pairs[[name]] <<- value

# One-way fixed-effects model: the overall ANOVA, R-square, root MSE and CV of lm.
d <- data.frame(trt = factor(rep(c("a", "b", "c"), each = 4)),
                y = c(4.1, 5.0, 4.6, 5.3, 6.2, 6.8, 5.9, 7.1, 5.0, 4.4, 5.6, 5.2))
m <- lm(y ~ trt, data = d)
a <- anova(m)
s <- summary(m)
n <- nrow(d)
put("oneway_n", n)
put("oneway_rank", m$rank)
put("oneway_ssm", a[["Sum Sq"]][1])
put("oneway_sse", a[["Sum Sq"]][2])
put("oneway_dfm", a$Df[1])
put("oneway_dfe", a$Df[2])
put("oneway_sst", sum((d$y - mean(d$y))^2))
put("oneway_uss", sum(d$y^2))
put("oneway_mean", mean(d$y))
put("oneway_f", a[["F value"]][1])
put("oneway_p", a[["Pr(>F)"]][1])
put("oneway_rsq", s$r.squared)
put("oneway_sigma", s$sigma)
put("oneway_cv", 100 * s$sigma / mean(d$y))
put("oneway_min", min(d$y))
put("oneway_max", max(d$y))
put("oneway_sd", sd(d$y))

# Random intercept and slope (UN) on sleepstudy: REML criterion and the covariance matrix.
f <- lmer(Reaction ~ Days + (Days | Subject), data = sleepstudy, REML = TRUE)
sigma2 <- sigma(f)^2
th <- getME(f, "theta")  # t11, t21, t22 of the relative factor
L <- sigma(f) * th       # Cholesky factor of G, packed by rows: (1,1), (2,1), (2,2)
put("un_l11", L[1]); put("un_l21", L[2]); put("un_l22", L[3])
vc <- as.data.frame(VarCorr(f))
put("un_g11", vc$vcov[1]); put("un_g22", vc$vcov[2]); put("un_g21", vc$vcov[3])
put("un_residual", sigma2)
put("un_reml", REMLcrit(f))
put("un_n", nrow(sleepstudy))
put("un_subjects", nlevels(sleepstudy$Subject))

# Variance components (VC): two random intercepts.
g <- lmer(Reaction ~ Days + (1 | Subject), data = sleepstudy, REML = TRUE)
vg <- as.data.frame(VarCorr(g))
put("vc_subject", vg$vcov[1])
put("vc_residual", vg$vcov[2])
put("vc_reml", REMLcrit(g))

lines <- vapply(names(pairs), function(k) sprintf('  "%s": %s', k, fmt(pairs[[k]])), "")
writeLines(c("{", paste(lines, collapse = ",\n"), "}"), "report_references.json")
