/*
 * Grammar of the routing-socket filter language. Each action emits its
 * instruction when the parser recognises the rule, so operands always precede
 * their operator (postfix order). Within a group the binary operators share one
 * precedence and associate to the left; "~" binds tighter than the relations.
 * There is no error recovery: the first syntax error ends the parse.
 */
%{
#include "rts_filter_impl.h"

int yylex(void);
void yyerror(const char *msg);

/* Stop at once when a node could not be made or the buffer is full. */
#define NEED(x) do { if (!(x)) YYABORT; } while (0)
%}

%union {
  struct rts_node *node;
}

%token <node> NUMBER NAME STRING IPV4 IPV6 DOLLAR
%token AND OR GE LE EQ NE ARROW
%type <node> logical relation arithmetic operand path

%left AND OR
%left '>' '<' EQ NE GE LE '&'
%left '~'
%left '+' '-'
%left '.' ARROW

/* A parenthesised group could be any of the three levels, which leaves two
 * choices on ')':
 *   after "( relation", close "( relation )" or first lift the relation to a
 *     logical (logical : relation);
 *   after "( arithmetic", close "( arithmetic )" or first lift it to a
 *     relation (relation : arithmetic).
 * Closing the innermost group at once (the shift) is always right, and
 * parentheses emit nothing. The two lifting rules take the precedence of ')',
 * which associates to the right, so both are settled here as the shift they
 * were by default (the tables are the same) instead of being counted as
 * conflicts, which byacc prints even when "%expect 2" names the count. Any
 * other conflict stops the build. */
%right ')'
%expect 0

%start filter

%%

filter
    : logical                   { NEED(rts_gen_finish($1)); }
    ;

logical
    : logical AND logical       { NEED($$ = rts_gen_binop(RTS_OP_AND, $1, $3)); }
    | logical OR logical        { NEED($$ = rts_gen_binop(RTS_OP_OR, $1, $3)); }
    | '(' logical ')'           { $$ = $2; }
    | relation %prec ')'        { $$ = $1; }
    ;

relation
    : relation '>' relation     { NEED($$ = rts_gen_binop(RTS_OP_GT, $1, $3)); }
    | relation '<' relation     { NEED($$ = rts_gen_binop(RTS_OP_LT, $1, $3)); }
    | relation EQ relation      { NEED($$ = rts_gen_binop(RTS_OP_EQ, $1, $3)); }
    | relation NE relation      { NEED($$ = rts_gen_binop(RTS_OP_NE, $1, $3)); }
    | relation GE relation      { NEED($$ = rts_gen_binop(RTS_OP_GE, $1, $3)); }
    | relation LE relation      { NEED($$ = rts_gen_binop(RTS_OP_LE, $1, $3)); }
    | relation '&' relation     { NEED($$ = rts_gen_binop(RTS_OP_BITAND, $1, $3)); }
    | relation '~' STRING       { NEED($$ = rts_gen_match($1, $3)); }
    | '(' relation ')'          { $$ = $2; }
    | arithmetic %prec ')'      { $$ = $1; }
    | STRING                    { NEED($$ = rts_gen_string($1)); }
    | IPV4                      { NEED($$ = rts_gen_ipv4($1)); }
    | IPV6 '/' NUMBER           { NEED($$ = rts_gen_ipv6($1, $3)); }
    ;

arithmetic
    : arithmetic '+' arithmetic { NEED($$ = rts_gen_binop(RTS_OP_ADD, $1, $3)); }
    | arithmetic '-' arithmetic { NEED($$ = rts_gen_binop(RTS_OP_SUB, $1, $3)); }
    | '(' arithmetic ')'        { $$ = $2; }
    | operand                   { $$ = $1; }
    ;

operand
    : NUMBER                    { NEED($$ = rts_gen_number($1)); }
    | path                      { $$ = $1; rts_gen_path_end(); }
    ;

path
    : path '.' path             { NEED($$ = rts_gen_member($1, 0, $3)); }
    | path ARROW path           { NEED($$ = rts_gen_member($1, 1, $3)); }
    | NAME                      { NEED($$ = rts_gen_name($1)); }
    | DOLLAR                    { NEED($$ = rts_gen_context($1)); }
    ;

%%

void yyerror(const char *msg) { rts_report(msg); }
