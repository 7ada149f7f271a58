// The grammar of Vesk. Its actions build the op tree; parse_driver.cpp runs the tables that bison makes of it.
//
// The tokenizer depends on this being plain LALR(1) with default reductions: a block's end, a statement's ";" and a
// subscript's "}" are reduced before the next token is read, and their actions tell the tokenizer what to expect.
// Every "}" arrives with a ";" in front of it.
//
// The driver frees the ops of the symbols that it discards. An action in the middle of a rule that consumes an
// earlier symbol's op must therefore take() it out of its frame.

%require "3.8"
%skeleton "./grammar.m4"
%expect 0

%code {
#include "compiler/grammar_actions.h"
}

%token T_START_PROGRAM 258 T_START_EXPR 259 T_START_BLOCK 260
%token T_START_BARESTMT 261 T_START_FULLSTMT 262 T_START_STMTSEQ 263

%token <op> T_BAREWORD 264 T_METHOD_INDIRECT 265 T_METHOD_CALL 266 T_TERM 267 T_PATTERN_OP 268 T_LEXICAL 269
%token <op> T_QW_LIST 270 T_ZERO_ARG_TERM 271 T_SUB_NO_ARGS 272 T_SUB_UNARY 273 T_SUB_BLOCK_LIST 274
%token <op> T_PLUGIN_EXPR 275 T_PLUGIN_STMT 276 T_LABEL 277

// These carry the line that they stand on.
%token <number> '{' T_WHILE 283 T_UNTIL 284 T_IF 285 T_UNLESS 286 T_ELSIF 288 T_FOR 290 T_GIVEN 291 T_WHEN 292

// These carry an op type.
%token <number> T_LOOP_EXIT 294 T_NOARG_OP 297 T_UNARY_PAREN 298 T_LIST_OP_PAREN 299 T_UNARY 300 T_LIST_OP 301
%token <number> T_RELATIONAL 302 T_EQUALITY 303 T_MULTIPLICATIVE 304 T_ADDITIVE 305 T_LOW_OR 317 T_ASSIGN 320
%token <number> T_BIT_OR 324 T_BIT_AND 325 T_SHIFT 326 T_BIND_MATCH 327 T_POWER 330

// These carry flags.
%token <number> '&' T_USE 282 T_RANGE 295 T_DO 307 T_LOCAL 310 T_MY 311 T_REQUIRE 313

%token T_FORMAT 278 T_SUB 279 T_ANON_SUB 280 T_PACKAGE 281 T_ELSE 287 T_CONTINUE 289 T_DEFAULT 293 T_ELLIPSIS 296
%token T_ARRAY_LAST_INDEX 306 T_ANON_HASH 308 T_BAREWORD_CALL 309 T_MY_SUB 312 T_ATTR_COLON 314 T_PREC_LOWEST 315
%token T_LOW_DEFINED_OR 316 T_LOW_AND 318 T_LOW_NOT 319 T_DEFINED_OR 321 T_OR 322 T_AND 323 T_REF_GEN 328
%token T_PREC_UNARY_MINUS 329 T_POST_DEC 331 T_POST_INC 332 T_PRE_DEC 333 T_PRE_INC 334 T_ARROW 335
%token T_EMPTY_STATEMENT 336

%nterm <number> scope_start light_scope_start lexical_topic intro_lexicals sub_start anon_sub_start format_start

%nterm <op> block inner_block statements statement labelled_statement bare_statement simple_statement
%nterm <op> else_part continue_part optional_simple loop_test negated_expr condition optional_step negated_condition
%nterm <op> format_name sub_name prototype code_attributes my_attributes code_body
%nterm <op> expr list_expr list_op_call method_name subscript binary_term unary_term anon_term do_term term
%nterm <op> my_term my_target optional_list optional_expr loop_variable
%nterm <op> code_var scalar_var array_var hash_var last_index_var glob_var indirect_target

// From the loosest binding to the tightest.
%precedence T_PREC_LOWEST
%precedence T_LOOP_EXIT
%left T_LOW_OR T_LOW_DEFINED_OR
%left T_LOW_AND
%precedence T_LOW_NOT
%precedence T_LIST_OP
%precedence ','
%right T_ASSIGN
%right '?' ':'
%nonassoc T_RANGE
%left T_OR T_DEFINED_OR
%left T_AND
%left T_BIT_OR
%left T_BIT_AND
%nonassoc T_EQUALITY
%nonassoc T_RELATIONAL
%precedence T_UNARY T_SUB_UNARY T_REQUIRE
%left T_SHIFT
%left T_ADDITIVE
%left T_MULTIPLICATIVE
%left T_BIND_MATCH
%precedence '!' '~' T_REF_GEN T_PREC_UNARY_MINUS
%right T_POWER
%nonassoc T_PRE_INC T_PRE_DEC T_POST_INC T_POST_DEC
%precedence T_ARROW
%precedence '['

%%

parse_unit:
  T_START_PROGRAM { expect(EXPECT_STATEMENT); } scope_start statements  { Vesk_newPROG(Vesk_block_end($3, $4)); }
| T_START_EXPR { expect(EXPECT_TERM); } optional_expr                   { VK_eval_root = $3; }
| T_START_BLOCK { expect(EXPECT_BLOCK); } block                         { end_parse_with($3); }
| T_START_BARESTMT { expect(EXPECT_STATEMENT); } bare_statement         { end_parse_with($3); }
| T_START_FULLSTMT { expect(EXPECT_STATEMENT); } statement              { end_parse_with($3); }
| T_START_STMTSEQ { expect(EXPECT_STATEMENT); } statements              { VK_eval_root = $3; }
;

// ---- Blocks and statements

block: '{' scope_start statements '}'  { lower_statement_line($1); $$ = Vesk_block_end($2, $3); } ;

// The body of a construct whose head has already opened a scope.
inner_block: '{' light_scope_start statements '}'  { lower_statement_line($1); $$ = Vesk_block_end($2, $3); } ;

scope_start:       %empty  { $$ = Vesk_block_start(true); } ;
light_scope_start: %empty  { $$ = Vesk_block_start(false); } ;
lexical_topic:     %empty  { $$ = Vesk_allocmy("$_", 2, 0); } ;

// Its value says whether the loop's test declared a lexical.
intro_lexicals: %empty
    {
        $$ = VK_min_intro_pending && VK_max_intro_pending >= VK_min_intro_pending;
        Vesk_intro_my();
    }
;

statements:
  %empty  { $$ = nullptr; }
| statements statement
    {
        $$ = Vesk_op_append_list(OP_LINESEQ, $1, $2);
        VK_pad_reset_pending = true;
        if ($1 && $2) VK_hints |= Hint::BLOCK_SCOPE;
    }
;

statement:
  bare_statement  { $$ = $1 ? Vesk_newSTATEOP(0, nullptr, $1) : nullptr; }
| labelled_statement
;

labelled_statement:
  T_LABEL bare_statement      { $$ = labelled($1, $2); }
| T_LABEL labelled_statement  { $$ = labelled($1, $2); }
;

bare_statement:
  T_PLUGIN_STMT
| T_EMPTY_STATEMENT  { $$ = Vesk_newOP(OP_NULL, 0); }
| T_FORMAT format_start format_name block
    {
        define_format($2, $3, $4);
        $$ = nullptr;
    }
| T_SUB sub_start sub_name prototype code_attributes code_body
    {
        retain(VK_compcv);
        Vesk_newATTRSUB($2, $3, $4, $5, $6);
        $$ = nullptr;
    }
| T_MY_SUB sub_start sub_name prototype code_attributes code_body
    {
        $$ = nullptr;
        retain(VK_compcv);
        Vesk_newMYSUB($2, $3, $4, $5, $6);
    }
| T_PACKAGE T_BAREWORD[version] T_BAREWORD[name] ';'
    {
        enter_package($name, $version);
        $$ = nullptr;
    }
| T_PACKAGE T_BAREWORD[version] T_BAREWORD[name] '{'[line] scope_start { enter_package($name, $version); }
  statements '}'
    {
        $$ = bare_block(Vesk_block_end($scope_start, $statements), nullptr);
        lower_statement_line($line);
    }
| T_USE sub_start { mark_special_block(); } T_BAREWORD[version] T_BAREWORD[name] optional_list ';'
    {
        retain(VK_compcv);
        Vesk_utilize($T_USE, $sub_start, $version, $name, $optional_list);
        $$ = nullptr;
    }
| T_IF open_paren scope_start condition ')' inner_block else_part
    { $$ = end_compound($1, $3, Vesk_newCONDOP(0, $4, Vesk_op_scope($6), $7)); }
| T_UNLESS open_paren scope_start negated_condition ')' inner_block else_part
    { $$ = end_compound($1, $3, Vesk_newCONDOP(0, $4, Vesk_op_scope($6), $7)); }
| T_GIVEN open_paren scope_start lexical_topic condition ')' inner_block
    { $$ = end_compound($1, $3, Vesk_newGIVENOP($5, Vesk_op_scope($7), $4)); }
| T_WHEN open_paren scope_start condition ')' inner_block
    { $$ = Vesk_block_end($3, Vesk_newWHENOP($4, Vesk_op_scope($6))); }
| T_DEFAULT block
    { $$ = Vesk_newWHENOP(nullptr, Vesk_op_scope($2)); }
| T_WHILE open_paren scope_start loop_test ')' intro_lexicals inner_block continue_part
    { $$ = end_compound($1, $3, while_loop($4, $7, $8, $6)); }
| T_UNTIL open_paren scope_start negated_expr ')' intro_lexicals inner_block continue_part
    { $$ = end_compound($1, $3, while_loop($4, $7, $8, $6)); }
| T_FOR open_paren scope_start optional_step[first] ';' loop_test ';' intro_lexicals optional_step[step] ')'
  inner_block
    {
        OP* loop = while_loop(Vesk_scalar($loop_test), $inner_block, $step, $intro_lexicals);
        $$ = end_compound($T_FOR, $scope_start, with_first_step($first, loop));
    }
| T_FOR T_MY scope_start loop_variable open_paren condition ')' inner_block continue_part
    { $$ = end_compound($1, $3, Vesk_newFOROP(0, $4, $6, $8, $9)); }
| T_FOR scalar_var open_paren scope_start condition ')' inner_block continue_part
    { $$ = end_compound($1, $4, Vesk_newFOROP(0, as_lvalue($2, OP_ENTERLOOP), $5, $7, $8)); }
| T_FOR open_paren scope_start condition ')' inner_block continue_part
    { $$ = end_compound($1, $3, Vesk_newFOROP(0, nullptr, $4, $6, $7)); }
| block continue_part
    { $$ = bare_block($1, $2); }
| simple_statement ';'
    {
        expect(EXPECT_STATEMENT);
        $$ = $1;
    }
| ';'
    {
        expect(EXPECT_STATEMENT);
        VK_parser->statement_line = NO_STATEMENT_LINE;
        $$ = nullptr;
    }
;

simple_statement:
  error                      { $$ = nullptr; }
| expr
| expr T_IF expr             { $$ = Vesk_newLOGOP(OP_AND, 0, $3, $1); }
| expr T_UNLESS expr         { $$ = Vesk_newLOGOP(OP_OR, 0, $3, $1); }
| expr T_WHILE expr          { $$ = Vesk_newLOOPOP(OpFlag::PARENS, true, Vesk_scalar($3), $1); }
| expr T_UNTIL negated_expr  { $$ = Vesk_newLOOPOP(OpFlag::PARENS, true, $3, $1); }
| expr T_FOR expr            { $$ = Vesk_newFOROP(0, nullptr, $3, $1, nullptr); VK_parser->statement_line = $2; }
| expr T_WHEN expr           { $$ = Vesk_newWHENOP($3, Vesk_op_scope($1)); }
;

else_part:
  %empty  { $$ = nullptr; }
| T_ELSE inner_block  { $$ = else_block($2); }
| T_ELSIF open_paren condition ')' inner_block else_part
    {
        VK_parser->statement_line = $1;
        OP* test = Vesk_newSTATEOP(OpFlag::SPECIAL, nullptr, $3);
        $$ = Vesk_newCONDOP(0, test, Vesk_op_scope($5), $6);
        VK_hints |= Hint::BLOCK_SCOPE;
    }
;

continue_part:
  %empty            { $$ = nullptr; }
| T_CONTINUE block  { $$ = Vesk_op_scope($2); }
;

optional_simple:
  %empty  { $$ = nullptr; }
| simple_statement
;

loop_test:
  %empty  { $$ = number_literal("1"); }
| expr
;

negated_expr: expr  { $$ = Vesk_invert(Vesk_scalar($1)); } ;

// What these three declare is visible in the block that follows.
condition:         expr             { $$ = $1; Vesk_intro_my(); } ;
optional_step:     optional_simple  { $$ = $1; Vesk_intro_my(); } ;
negated_condition: negated_expr     { $$ = $1; Vesk_intro_my(); } ;

// ---- Subs and formats

sub_start:      %empty  { $$ = begin_sub(false, 0); } ;
anon_sub_start: %empty  { $$ = begin_sub(false, CvFlag::ANON); } ;
format_start:   %empty  { $$ = begin_sub(true, 0); } ;

format_name:
  T_BAREWORD
| %empty  { $$ = nullptr; }
;

sub_name: T_BAREWORD
    {
        if (names_special_block($1)) mark_special_block();
        $$ = $1;
    }
;

prototype:
  %empty  { $$ = nullptr; }
| T_TERM
;

code_attributes:
  %empty               { $$ = nullptr; }
| T_ATTR_COLON T_TERM  { $$ = $2; }
| T_ATTR_COLON         { $$ = nullptr; }
;

my_attributes:
  T_ATTR_COLON T_TERM  { $$ = $2; }
| T_ATTR_COLON         { $$ = nullptr; }
;

code_body:
  block
| ';'  { $$ = nullptr; expect(EXPECT_STATEMENT); }
;

// ---- Expressions

expr:
  expr T_LOW_AND expr         { $$ = Vesk_newLOGOP(OP_AND, 0, $1, $3); }
| expr T_LOW_OR expr          { $$ = Vesk_newLOGOP($2, 0, $1, $3); }
| expr T_LOW_DEFINED_OR expr  { $$ = Vesk_newLOGOP(OP_DOR, 0, $1, $3); }
| list_expr %prec T_PREC_LOWEST
;

list_expr:
  list_expr ','       { $$ = $1; }
| list_expr ',' term  { $$ = Vesk_op_append_elem(OP_LIST, $1, $3); }
| term %prec T_PREC_LOWEST
;

list_op_call:
  T_LIST_OP indirect_target list_expr                     { $$ = indirect_list_op($1, $2, $3); }
| T_LIST_OP_PAREN '(' indirect_target expr ')'            { $$ = indirect_list_op($1, $3, $4); }
| term T_ARROW method_name open_paren optional_expr ')'   { $$ = method_call(Vesk_scalar($1), $3, $5); }
| term T_ARROW method_name                                { $$ = method_call(Vesk_scalar($1), $3); }
| T_METHOD_INDIRECT indirect_target optional_list         { $$ = method_call($2, $1, $3); }
| T_METHOD_CALL indirect_target '(' optional_expr ')'     { $$ = method_call($2, $1, $4); }
| T_LIST_OP optional_list                                 { $$ = Vesk_convert($1, 0, $2); }
| T_LIST_OP_PAREN '(' optional_expr ')'                   { $$ = Vesk_convert($1, 0, $3); }
| T_SUB_BLOCK_LIST anon_sub_start block <op>{ $$ = anonymous_sub($2, nullptr, nullptr, take($3)); } optional_list
    { $$ = sub_call($1, Vesk_op_prepend_elem(OP_LIST, $4, $5)); }
;

method_name:
  T_METHOD_INDIRECT
| scalar_var
;

subscript:
  glob_var '{' expr ';' '}'         { $$ = Vesk_newBINOP(OP_GELEM, 0, $1, Vesk_scalar($3)); expect(EXPECT_OPERATOR); }
| scalar_var '[' expr ']'           { $$ = array_element(Vesk_oopsAV($1), $3); }
| term T_ARROW '[' expr ']'         { $$ = array_element(referenced_array($1), $4); }
| subscript '[' expr ']'            { $$ = array_element(referenced_array($1), $3); }
| scalar_var '{' expr ';' '}'       { $$ = hash_element(Vesk_oopsHV($1), $3); }
| term T_ARROW '{' expr ';' '}'     { $$ = hash_element(referenced_hash($1), $4); }
| subscript '{' expr ';' '}'        { $$ = hash_element(referenced_hash($1), $3); }
| term T_ARROW '(' ')'              { $$ = sub_call(referenced_code($1), nullptr); }
| term T_ARROW '(' expr ')'         { $$ = sub_call(referenced_code($1), $4); }
| subscript open_paren expr ')'     { $$ = sub_call(referenced_code($1), $3); }
| subscript open_paren ')'          { $$ = sub_call(referenced_code($1), nullptr); }
| '(' expr ')' '[' expr ']'         { $$ = Vesk_newSLICEOP(0, $5, $2); }
| T_QW_LIST '[' expr ']'            { $$ = Vesk_newSLICEOP(0, $3, $1); }
| '(' ')' '[' expr ']'              { $$ = Vesk_newSLICEOP(0, $4, nullptr); }
;

binary_term:
  term T_ASSIGN term          { $$ = Vesk_newASSIGNOP(OpFlag::STACKED, $1, $2, $3); }
| term T_POWER term           { $$ = binary($2, $1, $3); }
| term T_MULTIPLICATIVE term  { $$ = binary($2, $1, $3); }
| term T_ADDITIVE term        { $$ = binary($2, $1, $3); }
| term T_SHIFT term           { $$ = binary($2, $1, $3); }
| term T_RELATIONAL term      { $$ = binary($2, $1, $3); }
| term T_EQUALITY term        { $$ = binary($2, $1, $3); }
| term T_BIT_AND term         { $$ = binary($2, $1, $3); }
| term T_BIT_OR term          { $$ = binary($2, $1, $3); }
| term T_RANGE term           { OP* left = Vesk_scalar($1); $$ = Vesk_newRANGE($2, left, Vesk_scalar($3)); }
| term T_AND term             { $$ = Vesk_newLOGOP(OP_AND, 0, $1, $3); }
| term T_OR term              { $$ = Vesk_newLOGOP(OP_OR, 0, $1, $3); }
| term T_DEFINED_OR term      { $$ = Vesk_newLOGOP(OP_DOR, 0, $1, $3); }
| term T_BIND_MATCH term      { $$ = Vesk_bind_match($2, $1, $3); }
;

unary_term:
  '-' term %prec T_PREC_UNARY_MINUS  { $$ = unary(OP_NEGATE, $2); }
| '+' term %prec T_PREC_UNARY_MINUS  { $$ = $2; }
| '!' term                           { $$ = unary(OP_NOT, $2); }
| '~' term                           { $$ = unary(OP_COMPLEMENT, $2); }
| term T_POST_INC                    { $$ = step_by_one(OP_POSTINC, $1); }
| term T_POST_DEC                    { $$ = step_by_one(OP_POSTDEC, $1); }
| T_PRE_INC term                     { $$ = step_by_one(OP_PREINC, $2); }
| T_PRE_DEC term                     { $$ = step_by_one(OP_PREDEC, $2); }
;

anon_term:
  '[' expr ']'              { $$ = Vesk_newANONLIST($2); }
| '[' ']'                   { $$ = Vesk_newANONLIST(nullptr); }
| T_ANON_HASH expr ';' '}'  { $$ = Vesk_newANONHASH($2); }
| T_ANON_HASH ';' '}'       { $$ = Vesk_newANONHASH(nullptr); }
| T_ANON_SUB anon_sub_start prototype code_attributes block  { $$ = anonymous_sub($2, $3, $4, $5); }
;

do_term:
  T_DO term %prec T_UNARY              { $$ = Vesk_dofile($2, $1); }
| T_DO block                           { $$ = Vesk_newUNOP(OP_NULL, OpFlag::SPECIAL, Vesk_op_scope($2)); }
| T_DO T_BAREWORD open_paren ')'       { $$ = call_by_do($2, OpPrivate::AMPER, nullptr); }
| T_DO T_BAREWORD open_paren expr ')'  { $$ = call_by_do($2, OpPrivate::AMPER, $4); }
| T_DO scalar_var open_paren ')'       { $$ = call_by_do($2, 0, nullptr); }
| T_DO scalar_var open_paren expr ')'  { $$ = call_by_do($2, 0, $4); }
;

term:
  binary_term
| unary_term
| anon_term
| do_term
| my_term
| T_QW_LIST
| scalar_var
| glob_var
| hash_var
| array_var
| subscript
| T_TERM
| T_BAREWORD
| list_op_call
| T_PLUGIN_EXPR
| term '?' term ':' term                     { $$ = Vesk_newCONDOP(0, $1, $3, $5); }
| T_REF_GEN term                             { $$ = Vesk_newUNOP(OP_REFGEN, 0, as_lvalue($2, OP_REFGEN)); }
| T_LOCAL term %prec T_UNARY                 { $$ = Vesk_localize($2, $1); }
| '(' expr ')'                               { $$ = Vesk_sawparens($2); }
| '(' ')'                                    { $$ = Vesk_sawparens(Vesk_newNULLLIST()); }
| last_index_var                             { $$ = Vesk_newUNOP(OP_AV2ARYLEN, 0, as_dereferenced($1, OP_AV2ARYLEN)); }
| array_var '[' expr ']'                     { $$ = slice(OP_ASLICE, $1, $3); }
| array_var '{' expr ';' '}'                 { $$ = slice(OP_HSLICE, Vesk_oopsHV($1), $3); expect(EXPECT_OPERATOR); }
| code_var                                   { $$ = unary(OP_ENTERSUB, $1); }
| code_var open_paren ')'                    { $$ = sub_call(Vesk_scalar($1), nullptr); }
| code_var open_paren expr ')'               { $$ = sub_call(Vesk_scalar($1), $3); }
| T_BAREWORD_CALL T_BAREWORD optional_list   { $$ = sub_call(Vesk_scalar($2), $3); }
| T_LOOP_EXIT                                { $$ = Vesk_newOP($1, OpFlag::SPECIAL); VK_hints |= Hint::BLOCK_SCOPE; }
| T_LOOP_EXIT term                           { $$ = Vesk_newLOOPEX($1, $2); }
| T_LOW_NOT list_expr                        { $$ = unary(OP_NOT, $2); }
| T_UNARY                                    { $$ = Vesk_newOP($1, 0); }
| T_UNARY block                              { $$ = Vesk_newUNOP($1, 0, $2); }
| T_UNARY term                               { $$ = Vesk_newUNOP($1, 0, $2); }
| T_REQUIRE                                  { $$ = Vesk_newOP(OP_REQUIRE, $1 ? OpFlag::SPECIAL : 0); }
| T_REQUIRE term                             { $$ = Vesk_newUNOP(OP_REQUIRE, $1 ? OpFlag::SPECIAL : 0, $2); }
| T_SUB_UNARY                                { $$ = sub_call(Vesk_scalar($1), nullptr); }
| T_SUB_UNARY term                           { $$ = sub_call(Vesk_scalar($1), $2); }
| T_NOARG_OP                                 { $$ = Vesk_newOP($1, 0); }
| T_NOARG_OP '(' ')'                         { $$ = Vesk_newOP($1, 0); }
| T_ZERO_ARG_TERM
| T_ZERO_ARG_TERM '(' ')'                    { $$ = $1; }
| T_SUB_NO_ARGS                              { $$ = sub_call(Vesk_scalar($1), nullptr); }
| T_UNARY_PAREN '(' ')'                      { $$ = unary_with_empty_parens($1); }
| T_UNARY_PAREN '(' expr ')'                 { $$ = Vesk_newUNOP($1, 0, $3); }
| T_PATTERN_OP '(' list_expr ')'             { $$ = Vesk_pmruntime($1, $3, true); }
| T_ELLIPSIS                                 { $$ = die_unimplemented(); }
;

my_term:
  T_MY my_target my_attributes  { $$ = Vesk_my_attrs($2, $3); }
| T_MY my_target                { $$ = Vesk_localize($2, $1); }
;

my_target:
  '(' expr ')'  { $$ = Vesk_sawparens($2); }
| '(' ')'       { $$ = Vesk_sawparens(Vesk_newNULLLIST()); }
| scalar_var
| hash_var
| array_var
;

optional_list:
  %empty  { $$ = nullptr; }
| list_expr %prec T_PREC_LOWEST
;

optional_expr:
  %empty  { $$ = nullptr; }
| expr
;

// A qw() list may stand for a parenthesised one: it goes back to the tokenizer and returns in its parentheses.
open_paren:
  '('
| T_QW_LIST { Vesk_munge_qwlist_to_paren_list(take($1)); } '('
;

loop_variable: scalar_var
    {
        VK_parser->declarator = KEY_NONE;
        $$ = Vesk_my_attrs($1, nullptr);
    }
;

// ---- Variables

code_var:       '&' indirect_target                 { $$ = Vesk_newCVREF($1, $2); } ;
scalar_var:     '$' indirect_target                 { $$ = Vesk_newSVREF($2); } ;
array_var:      '@' indirect_target                 { $$ = Vesk_newAVREF($2); } ;
hash_var:       '%' indirect_target                 { $$ = Vesk_newHVREF($2); } ;
last_index_var: T_ARRAY_LAST_INDEX indirect_target  { $$ = Vesk_newAVREF($2); } ;
glob_var:       '*' indirect_target                 { $$ = Vesk_newGVREF(OP_NULL, $2); } ;

indirect_target:
  T_BAREWORD                      { $$ = Vesk_scalar($1); }
| scalar_var %prec T_PREC_LOWEST  { $$ = Vesk_scalar($1); }
| block                           { $$ = Vesk_op_scope($1); }
| T_LEXICAL
;
