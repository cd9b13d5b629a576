#pragma once
// DBGrid1 over DataSource1: one column per field of the query's result,
// titled with the field's name, the current row marked; empty while closed.

class QTableView;

namespace korvel {

struct TDataSource;

void AttachGrid(QTableView* grid, TDataSource& source);

} // namespace korvel
