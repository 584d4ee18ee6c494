#pragma once
// The few types and functions of libpq (PostgreSQL's client library) the records commands use,
// declared here as its header declares them, so that neither the header nor the library is
// needed to build: the library is loaded at run time when a records command first needs it.

// libpq's own struct tags, so that a declaration elsewhere names the same types.
struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace libpq {

using PGconn = ::pg_conn;
using PGresult = ::pg_result;
using PGcancel = ::pg_cancel;
using Oid = unsigned int;

// ConnStatusType: only its first value is asked about.
enum ConnStatusType { CONNECTION_OK = 0 };
// ExecStatusType, in libpq's order.
enum ExecStatusType {
    PGRES_EMPTY_QUERY = 0,
    PGRES_COMMAND_OK,
    PGRES_TUPLES_OK,
    PGRES_COPY_OUT,
    PGRES_COPY_IN,
    PGRES_BAD_RESPONSE,
    PGRES_NONFATAL_ERROR,
    PGRES_FATAL_ERROR,
};
// Fields of PQresultErrorField.
constexpr int PG_DIAG_SQLSTATE = 'C';
constexpr int PG_DIAG_MESSAGE_PRIMARY = 'M';
constexpr int PG_DIAG_MESSAGE_DETAIL = 'D';

using PQnoticeProcessor = void (*)(void *arg, const char *message);

extern "C" {
using PQconnectdbParams_t = PGconn *(*)(const char *const *keywords, const char *const *values,
                                        int expandDbname);
using PQstatus_t = ConnStatusType (*)(const PGconn *conn);
using PQerrorMessage_t = char *(*)(const PGconn *conn);
using PQfinish_t = void (*)(PGconn *conn);
using PQsetNoticeProcessor_t = PQnoticeProcessor (*)(PGconn *conn, PQnoticeProcessor proc, void *arg);
using PQexec_t = PGresult *(*)(PGconn *conn, const char *query);
using PQexecParams_t = PGresult *(*)(PGconn *conn, const char *command, int nParams, const Oid *paramTypes,
                                     const char *const *paramValues, const int *paramLengths,
                                     const int *paramFormats, int resultFormat);
using PQresultStatus_t = ExecStatusType (*)(const PGresult *res);
using PQresultErrorField_t = char *(*)(const PGresult *res, int fieldcode);
using PQclear_t = void (*)(PGresult *res);
using PQntuples_t = int (*)(const PGresult *res);
using PQgetvalue_t = char *(*)(const PGresult *res, int tup_num, int field_num);
using PQgetlength_t = int (*)(const PGresult *res, int tup_num, int field_num);
using PQgetCancel_t = PGcancel *(*)(PGconn *conn);
using PQcancel_t = int (*)(PGcancel *cancel, char *errbuf, int errbufsize);
using PQfreeCancel_t = void (*)(PGcancel *cancel);
using PQsetnonblocking_t = int (*)(PGconn *conn, int arg);
using PQsendQuery_t = int (*)(PGconn *conn, const char *query);
using PQsendQueryParams_t = int (*)(PGconn *conn, const char *command, int nParams, const Oid *paramTypes,
                                    const char *const *paramValues, const int *paramLengths,
                                    const int *paramFormats, int resultFormat);
using PQflush_t = int (*)(PGconn *conn);
using PQsocket_t = int (*)(const PGconn *conn);
using PQconsumeInput_t = int (*)(PGconn *conn);
using PQisBusy_t = int (*)(PGconn *conn);
using PQgetResult_t = PGresult *(*)(PGconn *conn);
}

} // namespace libpq
