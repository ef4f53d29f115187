/* The checks of the C interface's tests: each failed check prints its place and the values
 * and counts as a failure; a test program exits with the number of failures. */
#ifndef CAPI_CHECK_H
#define CAPI_CHECK_H

#include <math.h>
#include <stdio.h>

/* Evaluates test conditions and value comparisons, reports each mismatch on stderr and carries on,
   so one run can show several failures. The macros share this counter, which is static: every
   source file that includes the header counts in its own copy. */
static int check_failures = 0;

/* A failure does not leave the calling function, so code after it must not rely on the condition.
   The do/while wrapper makes the macro one statement, usable in an unbraced if/else. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            check_failures++;                                                                      \
        }                                                                                          \
    } while (0)

/* Each argument is evaluated once, then compared as long long: a fraction is dropped, so 2.7
   matches 2. Arguments must not use the names a_ or e_, which the macro's locals would hide. */
#define CHECK_INT(actual, expected)                                                                \
    do {                                                                                           \
        long long a_ = (long long)(actual), e_ = (long long)(expected);                            \
        if (a_ != e_) {                                                                            \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, \
                    e_);                                                                           \
            check_failures++;                                                                      \
        }                                                                                          \
    } while (0)

/* The tolerance is absolute and inclusive: 1.5 against 1.0 passes with 0.5. Negating <= rather
   than testing > makes a NaN fail, and two equal infinities fail too, since their difference is
   NaN. */
#define CHECK_NEAR(actual, expected, tolerance)                                                    \
    do {                                                                                           \
        double a_ = (double)(actual), e_ = (double)(expected);                                     \
        if (!(fabs(a_ - e_) <= (tolerance))) {                                                     \
            fprintf(stderr, "%s:%d: %s is %g, expected %g\n", __FILE__, __LINE__, #actual, a_,     \
                    e_);                                                                           \
            check_failures++;                                                                      \
        }                                                                                          \
    } while (0)

#endif /* CAPI_CHECK_H */
