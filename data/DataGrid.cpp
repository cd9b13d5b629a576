/*
 * Shows a query's rows in a table view and keeps the view in step with the query. The model stores
 * no rows: it answers the view straight from the Query, so a change there becomes visible only
 * through a model reset. AttachGrid registers the callback that does this and then selects the
 * current row. Model and callback refer to the Query without owning it, so it must outlive their
 * use.
 */
#include "DataGrid.h"

#include "DataSets.h"

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QTableView>

#include <algorithm>

namespace korvel {

namespace {

class QueryModel : public QAbstractTableModel {
public:
    QueryModel(Query& query, QObject* parent) : QAbstractTableModel(parent), query_(query) {}

    int rowCount(const QModelIndex& parent) const override
    {
        // A valid parent is a cell, and cells of a flat table have no children.
        return parent.isValid() || !query_.Active() ? 0 : query_.RecordCount();
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() || !query_.Active() ? 0 : query_.FieldCount();
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !query_.Active())
            return {};
        return QString::fromStdString(query_.CellText(index.row(), index.column()));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || !query_.Active())
            return {};
        if (orientation == Qt::Horizontal)
            return QString::fromStdString(query_.FieldName(section));
        return {};
    }
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

private:
    Query& query_;
};

} // namespace

void AttachGrid(QTableView* grid, TDataSource& source)
{
    // The grid owns the model as its parent. The data set is taken once, here; a later change of
    // source.DataSet is not followed.
    auto* model = new QueryModel(*source.DataSet, grid);
    grid->setModel(model);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    Query* query = source.DataSet;
    // At the end of the rows the grid stands on the last one, as a data
    // set's cursor does.
    query->SetOnChange([grid, model, query] {
        // The reset comes first because it drops the old current index and selection.
        model->reset();
        if (!query->Active() || query->RecordCount() == 0)
            return;
        // With 3 records and RecNo 3, the row is min(3, 2) = 2, the last one.
        const int row = std::min(query->RecNo(), query->RecordCount() - 1);
        grid->selectionModel()->setCurrentIndex(model->index(row, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    });
}

} // namespace korvel
